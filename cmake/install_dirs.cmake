# Where an installation puts what lies outside the data services' seed layout.
#
# The data services install under the prefix (default /opt/KVRLkcnimbo): <prefix>/nimbo and
# <prefix>/nimbo_ma, each with bin/, etc/ (the resource type file) and lib/locale/, and the
# Pacemaker agents' helper under <prefix>/pacemaker/bin. Two more places are the system's:
#
#   KC_TOOLS_DIR  the stand-in's and the testbed's programs (lib/kcnimbo, with bin/kcsim and
#                 bin/nimbo_testbed linked to them), the manual pages and the bash completion;
#                 /usr with the default prefix, otherwise the prefix itself (KC_TOOLS_PREFIX
#                 overrides it)
#   KC_OCF_DIR    the OCF resource agents, where Pacemaker looks for provider "kvrl":
#                 /usr/lib/ocf/resource.d/kvrl with the default prefix, otherwise
#                 <prefix>/lib/ocf/resource.d/kvrl (KC_OCF_AGENT_DIR overrides it)
#
# Both are absolute, so `cmake --install` puts them there whatever --prefix says; stage an
# installation with DESTDIR instead.

set(KC_TOOLS_PREFIX "" CACHE PATH
    "Prefix of the stand-in's programs, manual pages and completion (empty: see cmake/install_dirs.cmake)")
set(KC_OCF_AGENT_DIR "" CACHE PATH
    "Directory of the OCF resource agents (empty: see cmake/install_dirs.cmake)")

if(CMAKE_INSTALL_PREFIX STREQUAL "/opt/KVRLkcnimbo")
  set(kc_system_root /usr)
else()
  set(kc_system_root ${CMAKE_INSTALL_PREFIX})
endif()
if(KC_TOOLS_PREFIX)
  set(KC_TOOLS_DIR ${KC_TOOLS_PREFIX})
else()
  set(KC_TOOLS_DIR ${kc_system_root})
endif()
if(KC_OCF_AGENT_DIR)
  set(KC_OCF_DIR ${KC_OCF_AGENT_DIR})
else()
  set(KC_OCF_DIR ${kc_system_root}/lib/ocf/resource.d/kvrl)
endif()
unset(kc_system_root)

# The stand-in's programs sit together, since kcsim starts the kcpmfd beside it and
# nimbo_testbed copies the programs beside it into every layout.
set(KC_TOOLS_LIBEXEC_DIR ${KC_TOOLS_DIR}/lib/kcnimbo)
set(KC_MAN1_DIR ${KC_TOOLS_DIR}/share/man/man1)
set(KC_COMPLETION_DIR ${KC_TOOLS_DIR}/share/bash-completion/completions)

# kc_program_name(<target> <out>): the file name of the program a target builds.
function(kc_program_name target out)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# kc_install_tool(<target> <component> [LINK]) installs a program into KC_TOOLS_LIBEXEC_DIR; with
# LINK, KC_TOOLS_DIR/bin/<name> links to it.
function(kc_install_tool target component)
  install(TARGETS ${target} RUNTIME DESTINATION ${KC_TOOLS_LIBEXEC_DIR} COMPONENT ${component})
  if(NOT "LINK" IN_LIST ARGN)
    return()
  endif()
  kc_program_name(${target} name)
  set(link ${CMAKE_BINARY_DIR}/tool-links/${name})
  file(RELATIVE_PATH to ${KC_TOOLS_DIR}/bin ${KC_TOOLS_LIBEXEC_DIR}/${name})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/tool-links)
  file(CREATE_LINK ${to} ${link} SYMBOLIC)
  install(FILES ${link} DESTINATION ${KC_TOOLS_DIR}/bin COMPONENT ${component})
endfunction()
