# The program tests start the coordinator binary itself.
target_compile_definitions(coord_binary_itest PRIVATE COORDINATOR_BIN="$<TARGET_FILE:coordinator>")
add_dependencies(coord_binary_itest coordinator)
target_compile_definitions(coord_flood_itest PRIVATE COORDINATOR_BIN="$<TARGET_FILE:coordinator>")
add_dependencies(coord_flood_itest coordinator)
