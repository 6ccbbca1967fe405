# Manual pages made from the programs' own --help and --version with help2man at build time.
#
#   kc_man_page(<target> <component> DESCRIPTION <text> [VERBS])
#
# writes <build>/man/<program>.1.gz and installs it into KC_MAN1_DIR with <component>. With VERBS
# the page gets a section VERBS holding `<program> VERB --help` of every verb that
# `<program> --help` lists under "Verbs:" (see cmake/man_verbs.cmake). Without help2man no
# page is made (configure says so).

find_program(HELP2MAN_EXECUTABLE help2man)
find_program(GZIP_EXECUTABLE gzip)
if(NOT HELP2MAN_EXECUTABLE OR NOT GZIP_EXECUTABLE)
  message(WARNING "help2man or gzip was not found: the manual pages are not built")
  set(HELP2MAN_EXECUTABLE "")
endif()
set(KC_MAN_DIR ${CMAKE_BINARY_DIR}/man)

function(kc_man_page target component)
  cmake_parse_arguments(PARSE_ARGV 2 arg "VERBS" "DESCRIPTION" "")
  if(NOT HELP2MAN_EXECUTABLE)
    return()
  endif()
  kc_program_name(${target} name)
  set(page ${KC_MAN_DIR}/${name}.1)
  set(include_args)
  set(depends ${target})
  if(arg_VERBS)
    set(include ${KC_MAN_DIR}/${name}.verbs)
    add_custom_command(OUTPUT ${include}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KC_MAN_DIR}
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DOUTPUT=${include}
              -P ${PROJECT_SOURCE_DIR}/cmake/man_verbs.cmake
      DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/man_verbs.cmake
      COMMENT "Collecting the verbs of ${name} for its manual page"
      VERBATIM)
    set(include_args --include=${include})
    list(APPEND depends ${include})
  endif()
  # The programs' own texts, untranslated; the page carries the month it was made.
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KC_MAN_DIR}
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C LANGUAGE=
            ${HELP2MAN_EXECUTABLE} --no-info --section=1 --name=${arg_DESCRIPTION}
            ${include_args} --output=${page} $<TARGET_FILE:${target}>
    COMMAND ${GZIP_EXECUTABLE} -9nf ${page}
    DEPENDS ${depends}
    COMMENT "Writing the manual page ${name}.1"
    VERBATIM)
  add_custom_target(${name}_man ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${KC_MAN1_DIR} COMPONENT ${component})
endfunction()
