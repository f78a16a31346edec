# The in-process tests run the program's servicer on sockets of their own.
target_sources(coord_pool_itest PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../servicer.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/../admission.cpp)
