# Receiver session fuzzing: libFuzzer under clang; under other compilers the seeds are replayed
# as a unit test, so the corpus is exercised everywhere.
if(TARGET hbq_receiver_engine)
  set(receiver_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
  add_library(receiver_session_target STATIC ${receiver_fuzz_dir}/session_target.cpp)
  target_link_libraries(receiver_session_target PUBLIC hbq_receiver_engine jrt zyk_common zyk_platform)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(receiver_session_fuzz ${receiver_fuzz_dir}/session_fuzz.cpp)
    target_compile_options(receiver_session_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_options(receiver_session_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_libraries(receiver_session_fuzz PRIVATE receiver_session_target)
  else()
    zyk_add_test(receiver_session_replay_test LABEL unit
                 SOURCES ${receiver_fuzz_dir}/session_replay_test.cpp
                 LIBS receiver_session_target)
    target_compile_definitions(receiver_session_replay_test PRIVATE
                               RECEIVER_FUZZ_CORPUS="${receiver_fuzz_dir}/corpus")
  endif()
endif()
