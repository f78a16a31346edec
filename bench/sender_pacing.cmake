# A TCP viewer's frames/s alone and beside a lossy UDP viewer of the same sender, in one run.
zyk_add_bench(sender_pacing SOURCES ${CMAKE_CURRENT_LIST_DIR}/sender_pacing_bench.cpp
              LIBS jrt_sender jrt_test_support zyk_patch zyk_tiles)
