# The key arguments of remoteseat and hbq_viewer leave the command line before any library runs:
# a probe library preloaded into the real programs looks at their command line and stops them.
set(cmdline_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(cmdline_probe SHARED ${cmdline_dir}/cmdline_probe.cpp)
set_target_properties(cmdline_probe PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
zyk_add_test(early_wipe_itest LABEL integration SOURCES ${cmdline_dir}/early_wipe_test.cpp)
target_compile_definitions(early_wipe_itest PRIVATE
  CMDLINE_PROBE="$<TARGET_FILE:cmdline_probe>"
  REMOTESEAT="$<TARGET_FILE:remoteseat>"
  HBQ_VIEWER="$<TARGET_FILE:hbq_viewer>")
add_dependencies(early_wipe_itest cmdline_probe remoteseat hbq_viewer)
