# The servicer and its admission run in-process, so the tests can shorten times and caps.
target_sources(coord_limits_itest PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../servicer.cpp
                                          ${CMAKE_CURRENT_LIST_DIR}/../admission.cpp)
target_sources(admission_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../admission.cpp)
