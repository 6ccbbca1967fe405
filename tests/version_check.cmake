# Every program of PROGRAMS in BIN_DIR answers --version with one line "PROGRAM WANT".
#
#   cmake -DBIN_DIR=... -DPROGRAMS="kcsim;..." -DWANT="(kcnimbo) 0.1" -P version_check.cmake

foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND ${BIN_DIR}/${program} --version
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "${program} ${WANT}\n")
    message(FATAL_ERROR "${program} --version: exit ${rc}, \"${out}\" ${err}")
  endif()
  message(STATUS "${out}")
endforeach()
