# The servicer and its admission run in-process, so the tests can shorten times and caps.
target_link_libraries(coord_limits_itest PRIVATE coordinator_core)
target_link_libraries(admission_test PRIVATE coordinator_core)
target_link_libraries(coord_starve_itest PRIVATE coordinator_core)
target_link_libraries(places_test PRIVATE coordinator_core)
