# End to end through the plug-in host hbq_host: GL programs with the interceptor, the test
# extension, and libhbq_receiver.so loaded by name (one script, a variant per test).
foreach(variant lossless rle_boxes udp two_windows two_programs reregister killed coordinator)
  zyk_add_e2e(plugin_${variant}_e2e SCRIPT ${CMAKE_CURRENT_LIST_DIR}/plugin_check.sh
              ARGS ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${variant})
endforeach()
