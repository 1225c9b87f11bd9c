# Fails when a test binary lists a case whose name or parameter shows as raw object bytes.
foreach(binary IN LISTS BINARIES)
  execute_process(COMMAND ${binary} --gtest_list_tests OUTPUT_VARIABLE listing
                  RESULT_VARIABLE rc TIMEOUT 120)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${binary} --gtest_list_tests failed: ${rc}")
  endif()
  string(REGEX MATCHALL "[^\n]*-byte object[^\n]*" raw "${listing}")
  if(raw)
    list(LENGTH raw count)
    list(GET raw 0 first)
    message(SEND_ERROR "${binary}: ${count} cases print raw bytes, e.g.\n${first}")
  endif()
endforeach()
