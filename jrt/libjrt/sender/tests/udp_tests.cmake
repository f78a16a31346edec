# The sender's UDP decisions (pacing, probe check, acknowledgement scanner), tested on their own.
set(udp_sender_tests_dir ${CMAKE_CURRENT_LIST_DIR})
zyk_add_test(udp_pacing_test LABEL unit
             SOURCES ${udp_sender_tests_dir}/udp_pacing_test.cpp
                     ${udp_sender_tests_dir}/../udp_pacing.cpp
             LIBS jrt zyk_common zyk_platform)
