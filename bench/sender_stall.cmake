# Memory of the sending process with one viewer that stopped reading and acknowledging.
zyk_add_bench(sender_stall SOURCES ${CMAKE_CURRENT_LIST_DIR}/sender_stall_bench.cpp
              LIBS jrt_sender jrt_test_support)
