# UDP road fuzzing: express packets, probes and the acknowledgement stream (pure units, no
# sockets), so the target runs fast and its seeds replay as a unit test elsewhere.
set(udp_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
zyk_add_fuzzer(udp_fuzz CORPUS ${udp_fuzz_dir}/corpus
               SOURCES ${udp_fuzz_dir}/udp_fuzz.cpp
                       ${PROJECT_SOURCE_DIR}/receiver/engine/udp_frames.cpp
                       ${PROJECT_SOURCE_DIR}/jrt/libjrt/sender/udp_pacing.cpp
               LIBS jrt zyk_common zyk_platform)
