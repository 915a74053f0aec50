# Runs Steinberg's validator on a bundle; passes only when it exits cleanly
# and reports no failed test. Usage: cmake -DVALIDATOR= -DBUNDLE= [-DARGS=-e] -P
if(NOT EXISTS "${BUNDLE}")
  message(FATAL_ERROR "no bundle at ${BUNDLE}")
endif()
execute_process(COMMAND "${VALIDATOR}" ${ARGS} "${BUNDLE}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "[^\n]*tests? (passed|failed)[^\n]*" summary "${out}${err}")
foreach(line IN LISTS summary)
  message(STATUS "${line}")
endforeach()
if(NOT status EQUAL 0 OR NOT summary OR summary MATCHES "[1-9][0-9]* tests? failed")
  message("${out}")
  message("${err}")
  message(FATAL_ERROR "validator status ${status}")
endif()
