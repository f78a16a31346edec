# The in-process tests run the program's servicer on sockets of their own.
target_link_libraries(coord_pool_itest PRIVATE coordinator_core)
