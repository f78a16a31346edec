# Tile decoder fuzzing: libFuzzer targets under clang (ready for CI to run each for a while);
# under other compilers the seed corpora are replayed as a unit test.
if(TARGET zyk_tiles_core)
  set(tiles_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The codec is compiled again with coverage for the fuzzers; the deliverables' copy is not.
    get_target_property(tiles_fuzz_core_sources zyk_tiles_core SOURCES)
    zyk_avx2_sources(${tiles_fuzz_core_sources})
    foreach(target tile jpeg)
      add_executable(tiles_${target}_fuzz ${tiles_fuzz_dir}/${target}_fuzz.cpp
                     ${tiles_fuzz_dir}/tiles_target.cpp ${tiles_fuzz_core_sources})
      target_include_directories(tiles_${target}_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
      target_compile_options(tiles_${target}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(tiles_${target}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(tiles_${target}_fuzz PRIVATE zyk_platform Threads::Threads)
    endforeach()
  else()
    zyk_add_test(tiles_fuzz_replay_test LABEL unit
                 SOURCES ${tiles_fuzz_dir}/tiles_replay_test.cpp ${tiles_fuzz_dir}/tiles_target.cpp
                 LIBS zyk_tiles_core)
    target_compile_definitions(tiles_fuzz_replay_test PRIVATE
                               TILES_FUZZ_CORPUS="${tiles_fuzz_dir}/corpus")
  endif()
endif()
