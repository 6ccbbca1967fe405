# Writes the catalog template of the data services: every text that the sources of common/,
# nimbo/ and nimbo_ma/ write to standard error through the catalog.
#
#   cmake -DXGETTEXT=... -DSOURCE_DIR=... -DOUTPUT=... [-DCOMPARE=file] -P pot.cmake
#
# With COMPARE the template is written to OUTPUT and must equal COMPARE apart from its
# creation date; the script fails otherwise. Without it, OUTPUT is replaced only when more
# than the date changed, so that an unchanged template stays untouched.

foreach(var XGETTEXT SOURCE_DIR OUTPUT)
  if(NOT ${var})
    message(FATAL_ERROR "pot.cmake: ${var} is not set")
  endif()
endforeach()

set(candidates)
foreach(dir common nimbo nimbo_ma)
  file(GLOB found RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${dir}/*.cc ${SOURCE_DIR}/${dir}/*.h)
  list(APPEND candidates ${found})
endforeach()
list(SORT candidates)

# Only sources of the programs that write to standard error; tests and test programs are left out.
set(sources)
foreach(source IN LISTS candidates)
  if(source MATCHES "(_test\\.cc|/test_[^/]*\\.cc)$")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} hits REGEX "ds_v?print_error|gettext|N_\\(")
  if(hits)
    list(APPEND sources ${source})
  endif()
endforeach()

get_filename_component(out_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
set(fresh ${OUTPUT}.new)
if(NOT VERSION)
  set(VERSION 0)
endif()
# Locations name the file alone, so that moving a line does not change the template.
execute_process(
  COMMAND ${XGETTEXT} --language=C++ --from-code=UTF-8 --add-location=file
          --package-name=kcnimbo --package-version=${VERSION}
          --keyword=ds_print_error --keyword=ds_vprint_error --keyword=ds_print_error_text
          --keyword=gettext
          --keyword=N_ --keyword=gettext_noop
          --flag=ds_print_error:1:c-format --flag=ds_vprint_error:1:c-format
          --flag=N_:1:c-format
          --add-comments=TRANSLATORS: --force-po -o ${fresh} ${sources}
  WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${fresh})
  message(FATAL_ERROR "xgettext failed (${rc})")
endif()

function(read_without_date path out)
  file(READ ${path} text)
  string(REGEX REPLACE "\"POT-Creation-Date:[^\n]*\n" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

read_without_date(${fresh} fresh_text)
if(COMPARE)
  file(RENAME ${fresh} ${OUTPUT})
  if(NOT EXISTS ${COMPARE})
    message(FATAL_ERROR "${COMPARE} is missing; build the target pot")
  endif()
  read_without_date(${COMPARE} committed_text)
  if(NOT fresh_text STREQUAL committed_text)
    execute_process(COMMAND diff -u ${COMPARE} ${OUTPUT})
    message(FATAL_ERROR "${COMPARE} is out of date; build the target pot")
  endif()
  message(STATUS "${COMPARE} is current")
  return()
endif()

if(EXISTS ${OUTPUT})
  read_without_date(${OUTPUT} old_text)
  if(old_text STREQUAL fresh_text)
    file(REMOVE ${fresh})
    message(STATUS "${OUTPUT} is current")
    return()
  endif()
endif()
file(RENAME ${fresh} ${OUTPUT})
message(STATUS "Wrote ${OUTPUT}")
