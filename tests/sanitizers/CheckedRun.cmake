# Runs one test command in the sanitized build and fails when any sanitizer wrote a report.
# The reports go to files because a test keeps the standard error of the programs it starts to
# itself; this way a fault in lumafold-mac or lumafold-cloud fails the test that started them.
#   cmake "-DTEST_COMMAND=program;argument;..." -DREPORT_DIR=... -P CheckedRun.cmake
file(REMOVE_RECURSE "${REPORT_DIR}")
file(MAKE_DIRECTORY "${REPORT_DIR}")

execute_process(COMMAND ${TEST_COMMAND} RESULT_VARIABLE result)

file(GLOB reports "${REPORT_DIR}/*")
foreach(report IN LISTS reports)
    file(READ "${report}" text)
    message("==== ${report}\n${text}")
endforeach()
list(LENGTH reports reportCount)
if(reportCount GREATER 0)
    message(FATAL_ERROR "${reportCount} sanitizer report(s), kept in ${REPORT_DIR}")
endif()
if(NOT result EQUAL 0)
    list(JOIN TEST_COMMAND " " commandLine)
    message(FATAL_ERROR "${commandLine} failed: ${result}")
endif()
