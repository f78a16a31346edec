# The UDP reader's per-window frame accounting, tested on its own.
zyk_add_test(udp_frames_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/udp_frames_test.cpp
             LIBS hbq_receiver_engine jrt zyk_common zyk_platform)
# The UDP tile reader of a session against a raw loopback sender and the real tile codec, in a
# network namespace of its own (one case probes the fixed fallback port).
zyk_add_test(udp_reader_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/udp_reader_test.cpp
             LIBS hbq_receiver_engine jrt zyk_tiles zyk_common zyk_platform)
