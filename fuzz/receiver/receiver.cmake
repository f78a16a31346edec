# Receiver session fuzzing: the bytes a sender writes on a session's connection.
set(receiver_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
if(ZYK_SANITIZE STREQUAL "fuzz")
  zyk_add_fuzzer(receiver_session_fuzz CORPUS ${receiver_fuzz_dir}/corpus
                 SOURCES ${receiver_fuzz_dir}/session_fuzz.cpp ${receiver_fuzz_dir}/session_target.cpp
                 LIBS hbq_receiver_engine jrt zyk_common zyk_platform
                 OPTIONS -close_fd_mask=3)
else()
  zyk_add_test(receiver_session_replay_test LABEL unit
               SOURCES ${receiver_fuzz_dir}/session_replay_test.cpp
               ${receiver_fuzz_dir}/session_target.cpp
               LIBS hbq_receiver_engine jrt zyk_common zyk_platform)
  target_compile_definitions(receiver_session_replay_test PRIVATE
                             RECEIVER_FUZZ_CORPUS="${receiver_fuzz_dir}/corpus")
endif()
