# The receiver engine fed by the frame sender over loopback (1920x1080, patch and run-length
# codecs) beside the bare codec cost of the same frames.
find_package(benchmark REQUIRED)
add_executable(receiver_loopback_bench ${CMAKE_CURRENT_LIST_DIR}/receiver_loopback_bench.cpp)
target_include_directories(receiver_loopback_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(receiver_loopback_bench PRIVATE receiver_loopback_harness benchmark::benchmark)
