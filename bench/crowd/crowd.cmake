# Crowds of keyless callers at the coordinator and at a mini coordinator, beside honest pairings
# (run_crowd_bench.sh makes the network namespaces and the other user it needs). Not a test.
zyk_add_bench(crowd SOURCES ${CMAKE_CURRENT_LIST_DIR}/crowd_bench.cpp
              LIBS zyk_protocol zyk_common zyk_platform Threads::Threads)
target_compile_definitions(crowd_bench PRIVATE COORDINATOR_BIN="$<TARGET_FILE:coordinator>")
add_dependencies(crowd_bench coordinator)
# Crowds against the coordinator's data ports and places, each beside honest pairings, in a network
# namespace the program makes itself (root). --coordinator PATH measures another build the same way.
zyk_add_bench(coord_crowd SOURCES ${CMAKE_CURRENT_LIST_DIR}/coord_crowd_bench.cpp
              LIBS Threads::Threads)
target_compile_definitions(coord_crowd_bench PRIVATE COORDINATOR_BIN="$<TARGET_FILE:coordinator>")
add_dependencies(coord_crowd_bench coordinator)
# Crowds of many origins of a caller or two each at a mini coordinator (needs root: it makes its
# own network namespace). Not a test.
zyk_add_bench(crowd_origins SOURCES ${CMAKE_CURRENT_LIST_DIR}/origins_bench.cpp
              LIBS zyk_protocol zyk_common zyk_platform Threads::Threads)
