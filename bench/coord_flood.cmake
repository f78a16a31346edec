# Memory of the coordinator program under a flood of keyless callers, beside the same flood of
# messages that match no keyword. Starts the program itself on a free port; not a test.
add_executable(coord_flood_rss ${CMAKE_CURRENT_LIST_DIR}/coord_flood_rss.cpp)
target_include_directories(coord_flood_rss PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(coord_flood_rss PRIVATE GTest::gtest Threads::Threads)
target_compile_definitions(coord_flood_rss PRIVATE COORDINATOR_BIN="$<TARGET_FILE:coordinator>")
add_dependencies(coord_flood_rss coordinator)
