# Run-length and patch codecs against plain LZ4 on the same 1920x1080 BGRA frames.
find_package(benchmark REQUIRED)
pkg_check_modules(BENCH_LZ4 REQUIRED IMPORTED_TARGET liblz4)
zyk_add_bench(codec SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_bench.cpp
              LIBS jrt zyk_patch PkgConfig::BENCH_LZ4 benchmark::benchmark)
