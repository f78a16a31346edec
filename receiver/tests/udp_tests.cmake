# The UDP reader's per-window frame accounting, tested on its own.
set(udp_receiver_tests_dir ${CMAKE_CURRENT_LIST_DIR})
zyk_add_test(udp_frames_test LABEL unit
             SOURCES ${udp_receiver_tests_dir}/udp_frames_test.cpp
                     ${udp_receiver_tests_dir}/../engine/udp_frames.cpp
             LIBS hbq_receiver_engine jrt zyk_common zyk_platform)
