# The UDP reader's per-window frame accounting, tested on its own.
zyk_add_test(udp_frames_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/udp_frames_test.cpp
             LIBS hbq_receiver_engine jrt zyk_common zyk_platform)
