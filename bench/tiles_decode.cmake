# Tile decoder against libjpeg-turbo's tjDecompress2 on the same 1920x1080 frames.
find_package(benchmark REQUIRED)
pkg_check_modules(TILES_DECODE_BENCH_JPEG REQUIRED IMPORTED_TARGET libturbojpeg)
zyk_add_bench(tiles_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/tiles_decode_bench.cpp
              LIBS zyk_tiles_core PkgConfig::TILES_DECODE_BENCH_JPEG benchmark::benchmark)
