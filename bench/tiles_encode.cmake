# Tile encoder against libjpeg-turbo's tjCompress2 on the same 1920x1080 frames.
find_package(benchmark REQUIRED)
pkg_check_modules(TILES_BENCH_JPEG REQUIRED IMPORTED_TARGET libjpeg libturbojpeg)
zyk_add_bench(tiles_encode SOURCES ${CMAKE_CURRENT_LIST_DIR}/tiles_encode_bench.cpp
              LIBS zyk_tiles_core PkgConfig::TILES_BENCH_JPEG benchmark::benchmark)
