# The sender's UDP decisions (pacing, probe check, acknowledgement scanner), tested on their own.
zyk_add_test(udp_pacing_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/udp_pacing_test.cpp
             LIBS jrt_sender jrt zyk_common zyk_platform)
