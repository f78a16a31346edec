# Tile decoder against libjpeg-turbo's tjDecompress2 on the same 1920x1080 frames.
find_package(benchmark REQUIRED)
pkg_check_modules(TILES_DECODE_BENCH_JPEG REQUIRED IMPORTED_TARGET libturbojpeg)
add_executable(tiles_decode_bench ${CMAKE_CURRENT_LIST_DIR}/tiles_decode_bench.cpp)
target_include_directories(tiles_decode_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(tiles_decode_bench PRIVATE zyk_tiles_core PkgConfig::TILES_DECODE_BENCH_JPEG
                      benchmark::benchmark)
