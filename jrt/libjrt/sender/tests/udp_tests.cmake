# The sender's UDP decisions (pacing, probe check, acknowledgement scanner), tested on their own.
zyk_add_test(udp_pacing_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/udp_pacing_test.cpp
             LIBS jrt_sender jrt zyk_common zyk_platform)
# The UDP road end to end over loopback. The sender binds its UDP ports from a fixed base.
zyk_add_test(sender_udp_itest LABEL integration TIMEOUT 300
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/sender_udp_itest.cpp
             LIBS sender_fixture zyk_tiles
             PRIVATE_NET)
# Each UDP receiver's pacing, and what no receiver waits for, on a clock the test steps by hand.
zyk_add_test(sender_pacing_itest LABEL integration TIMEOUT 300
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/sender_pacing_itest.cpp
             LIBS sender_fixture
             PRIVATE_NET)
