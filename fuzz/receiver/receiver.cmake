# Receiver session fuzzing: the bytes a sender writes on a session's connection. The replay runs
# each seed without a painter kept alive, so that it can check every session gives its own back.
set(receiver_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
zyk_add_fuzzer(receiver_session_fuzz CORPUS ${receiver_fuzz_dir}/corpus
               SOURCES ${receiver_fuzz_dir}/session_fuzz.cpp ${receiver_fuzz_dir}/session_target.cpp
               REPLAY ${receiver_fuzz_dir}/session_replay_test.cpp
                      ${receiver_fuzz_dir}/session_target.cpp
               LIBS hbq_receiver_engine jrt zyk_common zyk_platform
               OPTIONS -close_fd_mask=3)
