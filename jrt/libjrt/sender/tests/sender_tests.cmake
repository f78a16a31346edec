# The sender's tests drive it with the loopback test receiver, through one fixture compiled once.
set(sender_tests_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(sender_fixture STATIC ${sender_tests_dir}/sender_fixture.cpp)
target_include_directories(sender_fixture PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(sender_fixture PUBLIC jrt_sender jrt zyk_protocol zyk_common zyk_platform
                                            jrt_test_support)
zyk_tests(DIR ${sender_tests_dir} UNIT receiver_queue_test ack_reader_test sender_step_test
          INTEGRATION sender_admission_itest sender_fanout_itest sender_limits_itest
                      sender_faults_itest
          LIBS sender_fixture)
# Start-up runs once per process: each case is a child process of its own.
zyk_add_test(sender_init_itest LABEL integration
             SOURCES ${sender_tests_dir}/sender_init_itest.cpp LIBS jrt_sender jrt)
target_compile_definitions(sender_init_itest PRIVATE
                           ZYK_TILES_LIBRARY="$<TARGET_FILE:zyk_tiles>")
add_dependencies(sender_init_itest zyk_tiles)
