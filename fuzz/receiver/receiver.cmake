# Receiver session fuzzing: libFuzzer under clang; under other compilers the seeds are replayed
# as a unit test, so the corpus is exercised everywhere.
if(TARGET hbq_receiver_engine)
  set(receiver_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The engine is compiled again with coverage for the fuzzer; the deliverables' copy is not.
    get_target_property(receiver_engine_sources hbq_receiver_engine SOURCES)
    add_executable(receiver_session_fuzz ${receiver_fuzz_dir}/session_fuzz.cpp
                   ${receiver_fuzz_dir}/session_target.cpp ${receiver_engine_sources})
    target_include_directories(receiver_session_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(receiver_session_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_options(receiver_session_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_libraries(receiver_session_fuzz PRIVATE jrt zyk_common zyk_platform Threads::Threads)
  else()
    zyk_add_test(receiver_session_replay_test LABEL unit
                 SOURCES ${receiver_fuzz_dir}/session_replay_test.cpp
                 ${receiver_fuzz_dir}/session_target.cpp
                 LIBS hbq_receiver_engine jrt zyk_common zyk_platform)
    target_compile_definitions(receiver_session_replay_test PRIVATE
                               RECEIVER_FUZZ_CORPUS="${receiver_fuzz_dir}/corpus")
  endif()
endif()
