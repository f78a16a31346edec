# Frame sender fan-out cost with 1 to 32 loopback receivers beside its floor (patch codec,
# 1920x1080, 4 stripes); a plain program that prints one table.
add_executable(sender_fanout_bench ${CMAKE_CURRENT_LIST_DIR}/sender_fanout_bench.cpp)
target_include_directories(sender_fanout_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(sender_fanout_bench PRIVATE jrt_sender jrt_test_support zyk_patch)
