# Run-length and patch codecs against plain LZ4 on the same 1920x1080 BGRA frames.
find_package(benchmark REQUIRED)
pkg_check_modules(BENCH_LZ4 REQUIRED IMPORTED_TARGET liblz4)
add_executable(codec_bench ${CMAKE_CURRENT_LIST_DIR}/codec_bench.cpp)
target_include_directories(codec_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(codec_bench PRIVATE jrt zyk_patch PkgConfig::BENCH_LZ4 benchmark::benchmark)
