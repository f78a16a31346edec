# Tile decoder fuzzing: the tile parser and the whole-JPEG path.
set(tiles_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
if(ZYK_SANITIZE STREQUAL "fuzz")
  zyk_add_fuzzer(tiles_tile_fuzz CORPUS ${tiles_fuzz_dir}/corpus/tile
                 SOURCES ${tiles_fuzz_dir}/tile_fuzz.cpp ${tiles_fuzz_dir}/tiles_target.cpp
                 LIBS zyk_tiles_core zyk_platform)
  zyk_add_fuzzer(tiles_jpeg_fuzz CORPUS ${tiles_fuzz_dir}/corpus/jpeg
                 SOURCES ${tiles_fuzz_dir}/jpeg_fuzz.cpp ${tiles_fuzz_dir}/tiles_target.cpp
                 LIBS zyk_tiles_core zyk_platform)
else()
  zyk_add_test(tiles_fuzz_replay_test LABEL unit
               SOURCES ${tiles_fuzz_dir}/tiles_replay_test.cpp ${tiles_fuzz_dir}/tiles_target.cpp
               LIBS zyk_tiles_core)
  target_compile_definitions(tiles_fuzz_replay_test PRIVATE
                             TILES_FUZZ_CORPUS="${tiles_fuzz_dir}/corpus")
endif()
