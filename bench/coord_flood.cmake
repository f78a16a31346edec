# Memory of the coordinator program under a flood of keyless callers, beside the same flood of
# messages that match no keyword. Starts the program itself on a free port; not a test.
zyk_add_bench(coord_flood SOURCES ${CMAKE_CURRENT_LIST_DIR}/coord_flood_bench.cpp
              LIBS GTest::gtest Threads::Threads)
target_compile_definitions(coord_flood_bench PRIVATE COORDINATOR_BIN="$<TARGET_FILE:coordinator>")
add_dependencies(coord_flood_bench coordinator)
