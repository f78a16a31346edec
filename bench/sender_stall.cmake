# Memory of the sending process with one viewer that stopped reading and acknowledging.
add_executable(sender_stall_rss ${CMAKE_CURRENT_LIST_DIR}/sender_stall_rss.cpp)
target_include_directories(sender_stall_rss PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(sender_stall_rss PRIVATE jrt_sender jrt_test_support)
