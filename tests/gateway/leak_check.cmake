# Runs an Octave test under valgrind and fails when a block lost for good was
# allocated during a MEX call (Octave's own start-up losses do not count).
# -D VALGRIND, OCTAVE, ARGS (a ;-list), TEST (the test function), LOG.
execute_process(COMMAND ${VALGRIND} --leak-check=full --num-callers=40 --log-file=${LOG}
                        ${OCTAVE} ${ARGS} --eval "kolt_run_test('${TEST}')"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST} failed under valgrind (status ${status}); see ${LOG}")
endif()
file(READ ${LOG} text)
string(REGEX MATCHALL "[^\n]*definitely lost in loss record[^\n]*\n(==[0-9]+==    (at|by)[^\n]*\n)+" records "${text}")
set(leaks 0)
foreach(record IN LISTS records)
  if(record MATCHES "call_mex|mexFunction")
    message("${record}")
    math(EXPR leaks "${leaks} + 1")
  endif()
endforeach()
if(leaks GREATER 0)
  message(FATAL_ERROR "${leaks} loss records of memory allocated during a MEX call; see ${LOG}")
endif()
message("no memory lost in MEX calls (${LOG})")
