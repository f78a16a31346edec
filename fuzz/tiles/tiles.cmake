# Tile decoder fuzzing: the tile parser and the whole-JPEG path. The replays also check that the
# valid seeds still decode.
set(tiles_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
foreach(target tile jpeg)
  zyk_add_fuzzer(tiles_${target}_fuzz CORPUS ${tiles_fuzz_dir}/corpus/${target}
                 SOURCES ${tiles_fuzz_dir}/${target}_fuzz.cpp ${tiles_fuzz_dir}/tiles_target.cpp
                 REPLAY ${tiles_fuzz_dir}/tiles_replay_test.cpp ${tiles_fuzz_dir}/tiles_target.cpp
                 LIBS zyk_tiles_core zyk_platform)
endforeach()
