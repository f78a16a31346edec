# The sender's tests drive it with the loopback test receiver.
set(sender_tests_dir ${CMAKE_CURRENT_LIST_DIR})
zyk_tests(DIR ${sender_tests_dir} UNIT receiver_queue_test ack_reader_test
          INTEGRATION sender_admission_itest sender_fanout_itest sender_limits_itest
          LIBS jrt_sender jrt zyk_protocol zyk_common zyk_platform jrt_test_support)
foreach(n receiver_queue_test ack_reader_test sender_admission_itest sender_fanout_itest sender_limits_itest)
  target_sources(${n} PRIVATE ${sender_tests_dir}/sender_fixture.cpp)
endforeach()
