# Where an installation puts what lies outside the data services' seed layout.
#
# The data services install under the prefix (default /opt/KVRLkcnimbo): <prefix>/nimbo and
# <prefix>/nimbo_ma, each with bin/, etc/ (the resource type file) and lib/locale/, and the
# Pacemaker agents' helper under <prefix>/pacemaker/bin. Two more places:
#
#   KC_TOOLS_DIR  the stand-in's and the testbed's programs (lib/kcnimbo, with bin/kcsim and
#                 bin/nimbo_testbed linked to them), the manual pages and the bash completion
#   KC_OCF_DIR    the OCF resource agents: lib/ocf/resource.d/kvrl
#
# Both are relative to the install prefix, so `cmake --install --prefix DIR` and DESTDIR write
# nothing outside DIR. Pacemaker looks for provider "kvrl" in /usr/lib/ocf/resource.d/kvrl: a
# build for the system's own places (the Debian packages: `make package`) is configured with
# -DKC_SYSTEM_DIRS=ON, which puts the tools under /usr and the agents there, as absolute paths
# that a package stages with DESTDIR. KC_TOOLS_PREFIX and KC_OCF_AGENT_DIR choose either place
# by hand. The paths the programs look in at run time follow CMAKE_INSTALL_PREFIX as configured.

option(KC_SYSTEM_DIRS
  "Install the stand-in's tools under /usr and the OCF agents into /usr/lib/ocf/resource.d/kvrl (packages)"
  OFF)
set(KC_TOOLS_PREFIX "" CACHE PATH
    "Prefix of the stand-in's programs, manual pages and completion (empty: see cmake/install_dirs.cmake)")
set(KC_OCF_AGENT_DIR "" CACHE PATH
    "Directory of the OCF resource agents (empty: see cmake/install_dirs.cmake)")

if(KC_TOOLS_PREFIX)
  set(KC_TOOLS_DIR ${KC_TOOLS_PREFIX})
elseif(KC_SYSTEM_DIRS)
  set(KC_TOOLS_DIR /usr)
else()
  set(KC_TOOLS_DIR "")
endif()
if(KC_OCF_AGENT_DIR)
  set(KC_OCF_DIR ${KC_OCF_AGENT_DIR})
elseif(KC_SYSTEM_DIRS)
  set(KC_OCF_DIR /usr/lib/ocf/resource.d/kvrl)
else()
  set(KC_OCF_DIR lib/ocf/resource.d/kvrl)
endif()

# kc_tools_path(<out> <relative>): <relative> under KC_TOOLS_DIR (itself relative to the install
# prefix when it is empty).
function(kc_tools_path out relative)
  if(KC_TOOLS_DIR)
    set(${out} ${KC_TOOLS_DIR}/${relative} PARENT_SCOPE)
  else()
    set(${out} ${relative} PARENT_SCOPE)
  endif()
endfunction()

# The stand-in's programs sit together, since kcsim starts the kcpmfd beside it and
# nimbo_testbed copies the programs beside it into every layout.
kc_tools_path(KC_TOOLS_LIBEXEC_DIR lib/kcnimbo)
kc_tools_path(KC_TOOLS_BIN_DIR bin)
kc_tools_path(KC_MAN1_DIR share/man/man1)
kc_tools_path(KC_COMPLETION_DIR share/bash-completion/completions)

# kc_program_name(<target> <out>): the file name of the program a target builds.
function(kc_program_name target out)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# kc_install_tool(<target> <component> [LINK]) installs a program into KC_TOOLS_LIBEXEC_DIR; with
# LINK, KC_TOOLS_BIN_DIR/<name> links to it.
function(kc_install_tool target component)
  install(TARGETS ${target} RUNTIME DESTINATION ${KC_TOOLS_LIBEXEC_DIR} COMPONENT ${component})
  if(NOT "LINK" IN_LIST ARGN)
    return()
  endif()
  kc_program_name(${target} name)
  set(link ${CMAKE_BINARY_DIR}/tool-links/${name})
  # Both places lie under one root (the prefix when they are relative).
  file(RELATIVE_PATH to /${KC_TOOLS_BIN_DIR} /${KC_TOOLS_LIBEXEC_DIR}/${name})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/tool-links)
  file(CREATE_LINK ${to} ${link} SYMBOLIC)
  install(FILES ${link} DESTINATION ${KC_TOOLS_BIN_DIR} COMPONENT ${component})
endfunction()
