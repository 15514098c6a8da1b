# Runs a benchmark with a tiny workload and checks that its last line keeps
# its format. ARGS: the arguments, separated by '|'. PATTERN: the line, with
# NUM standing for a number.
string(REPLACE "|" ";" args "${ARGS}")
execute_process(COMMAND ${PROGRAM} ${args} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${rc}:\n${out}")
endif()
string(STRIP "${out}" out)
string(REGEX REPLACE "^.*\n" "" last "${out}")
string(REPLACE "NUM" "[0-9]+(\\.[0-9]+)?" pattern "${PATTERN}")
if(NOT last MATCHES "^${pattern}$")
  message(FATAL_ERROR "unexpected last line: '${last}'")
endif()
message(STATUS "${last}")
