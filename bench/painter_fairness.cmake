# An honest window's frames/s on the shared painter alone and beside a session flooding it with
# heavy run-length stripes, in one run; a plain program that prints the figures.
add_executable(painter_fairness_bench ${CMAKE_CURRENT_LIST_DIR}/painter_fairness_bench.cpp)
target_include_directories(painter_fairness_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(painter_fairness_bench PRIVATE hbq_receiver_engine)
