# Installs the data services into their configured prefix and runs each installed VALIDATE
# program without method arguments under every language of LINGUAS: its handle failure on
# standard error must be the translation that LANG.po gives.
#
#   cmake -DBUILD_DIR=... -DPREFIX=... -DPO_DIR=... -DLINGUAS=... -DSCRATCH=... -P catalog_check.cmake

foreach(var BUILD_DIR PREFIX PO_DIR LINGUAS SCRATCH)
  if(NOT ${var})
    message(FATAL_ERROR "catalog_check.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component dataservices
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc})")
endif()

set(msgid "Failed to retrieve the resource handle: %s\\n")
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
foreach(lang IN LISTS LINGUAS)
  # The translation from the .po itself: the msgstr line that follows the msgid line.
  file(STRINGS ${PO_DIR}/${lang}.po po_lines)
  set(want)
  set(next FALSE)
  foreach(line IN LISTS po_lines)
    if(next)
      string(REGEX REPLACE "^msgstr \"(.*)%s\\\\n\"$" "\\1" want "${line}")
      break()
    endif()
    if(line STREQUAL "msgid \"${msgid}\"")
      set(next TRUE)
    endif()
  endforeach()
  if(NOT want)
    message(FATAL_ERROR "${lang}.po does not translate \"${msgid}\"")
  endif()
  foreach(program nimbo/bin/nimbo_validate nimbo_ma/bin/nimbo_ma_validate)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env --unset=KC_NODE LANGUAGE=${lang} LC_ALL=C.UTF-8
              KC_STATE_DIR=${SCRATCH} ${PREFIX}/${program}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(FIND "${err}" "${want}" at)
    if(NOT rc EQUAL 1 OR NOT at EQUAL 0)
      message(FATAL_ERROR "${program} under LANGUAGE=${lang}: exit ${rc}, standard error "
                          "\"${err}\", not \"${want}...\"")
    endif()
    message(STATUS "${program} (${lang}): ${err}")
  endforeach()
endforeach()
file(REMOVE_RECURSE ${SCRATCH})
