# Writes a help2man include file with a section VERBS: the --help of every verb that
# `PROGRAM --help` lists under "Verbs:" (lines "  VERB   description" up to the next blank line).
#
#   cmake -DPROGRAM=... -DOUTPUT=... -P man_verbs.cmake

foreach(var PROGRAM OUTPUT)
  if(NOT ${var})
    message(FATAL_ERROR "man_verbs.cmake: ${var} is not set")
  endif()
endforeach()

function(help_of out)
  execute_process(COMMAND ${PROGRAM} ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN} --help failed (${rc})")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Text as roff that shows it as it is: backslashes doubled, a leading dot or quote escaped.
function(roff_literal text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

help_of(overview)
string(REGEX MATCH "\nVerbs:\n(([ ][^\n]*\n)+)" found "${overview}")
if(NOT found)
  message(FATAL_ERROR "${PROGRAM} --help lists no verbs")
endif()
string(REPLACE ";" "," verb_lines "${CMAKE_MATCH_1}")
string(REPLACE "\n" ";" verb_lines "${verb_lines}")
set(body "[VERBS]\n")
foreach(line IN LISTS verb_lines)
  if(NOT line MATCHES "^ +([a-z]+)")
    continue()
  endif()
  set(verb ${CMAKE_MATCH_1})
  help_of(text ${verb})
  roff_literal("${text}" text)
  string(APPEND body ".SS ${verb}\n.nf\n${text}.fi\n")
endforeach()
file(WRITE ${OUTPUT} "${body}")
