# A TCP viewer's frames/s alone and beside a lossy UDP viewer of the same sender, in one run.
add_executable(sender_pacing_bench ${CMAKE_CURRENT_LIST_DIR}/sender_pacing_bench.cpp)
target_include_directories(sender_pacing_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(sender_pacing_bench PRIVATE jrt_sender jrt_test_support zyk_patch zyk_tiles)
