# Tile encoder against libjpeg-turbo's tjCompress2 on the same 1920x1080 frames.
find_package(benchmark REQUIRED)
pkg_check_modules(TILES_BENCH_JPEG REQUIRED IMPORTED_TARGET libjpeg libturbojpeg)
add_executable(tiles_encode_bench ${CMAKE_CURRENT_LIST_DIR}/tiles_encode_bench.cpp)
target_include_directories(tiles_encode_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(tiles_encode_bench PRIVATE zyk_tiles_core PkgConfig::TILES_BENCH_JPEG
                      benchmark::benchmark)
