# Frame sender fan-out cost with 1 to 32 loopback receivers beside its floor (patch codec,
# 1920x1080, 4 stripes); a plain program that prints one table.
zyk_add_bench(sender_fanout SOURCES ${CMAKE_CURRENT_LIST_DIR}/sender_fanout_bench.cpp
              LIBS jrt_sender jrt_test_support zyk_patch)
