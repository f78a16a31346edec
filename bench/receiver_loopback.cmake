# The receiver engine fed by the frame sender over loopback (1920x1080, patch and run-length
# codecs) beside the bare codec cost of the same frames.
find_package(benchmark REQUIRED)
zyk_add_bench(receiver_loopback SOURCES ${CMAKE_CURRENT_LIST_DIR}/receiver_loopback_bench.cpp
              LIBS receiver_loopback_harness benchmark::benchmark)
