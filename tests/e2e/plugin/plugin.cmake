# End to end through the plug-in host hbq_host: GL programs with the interceptor, the test
# extension, and libhbq_receiver.so loaded by name (one script, a variant per test).
foreach(variant lossless rle_boxes udp two_windows two_programs reregister killed coordinator)
  add_test(NAME plugin_${variant}_e2e
           COMMAND ${ZYK_PRIVATE_NET} bash ${CMAKE_CURRENT_LIST_DIR}/plugin_check.sh
                   ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${variant})
  # The senders' mini coordinators take ports of 7300-7400, their UDP sockets ports from 7400:
  # in a network namespace of each test's own.
  set_tests_properties(plugin_${variant}_e2e PROPERTIES LABELS e2e TIMEOUT 300
                                             ${ZYK_E2E_TEST_PROPERTIES})
endforeach()
