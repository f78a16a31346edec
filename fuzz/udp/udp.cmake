# UDP road fuzzing: express packets, probes and the acknowledgement stream (pure units, no
# sockets), so the target runs fast and its seeds replay as a unit test elsewhere.
zyk_add_fuzzer(udp_fuzz CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/udp_fuzz.cpp
               LIBS hbq_receiver_engine jrt_sender jrt zyk_common zyk_platform)
