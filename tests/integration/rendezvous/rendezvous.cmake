# Whole-system rendezvous tests: the coordinator program, sender threads and joinwire viewers over
# loopback, on a port range picked free at run time (the programs re-execute themselves with it).
set(rdv_dir ${CMAKE_CURRENT_LIST_DIR})
find_package(OpenSSL REQUIRED COMPONENTS Crypto)  # the scripted peers compute key proofs
# A viewer in a child process that stops at a chosen stage of a pairing, to be killed there.
add_executable(rdv_viewer_peer ${rdv_dir}/rdv_viewer_peer.cpp)
target_include_directories(rdv_viewer_peer PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(rdv_viewer_peer PRIVATE zyk_protocol zyk_common zyk_platform)
set_target_properties(rdv_viewer_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
# The harness, compiled once for the tests and the pairing bench.
add_library(rdv_harness STATIC ${rdv_dir}/rdv_harness.cpp)
target_include_directories(rdv_harness PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(rdv_harness PUBLIC zyk_protocol zyk_common zyk_platform OpenSSL::Crypto
                                         GTest::gtest Threads::Threads)
target_compile_definitions(rdv_harness PUBLIC
  RDV_COORDINATOR="$<TARGET_FILE:coordinator>"
  RDV_VIEWER_PEER="$<TARGET_FILE:rdv_viewer_peer>")
add_dependencies(rdv_harness coordinator rdv_viewer_peer)
foreach(rdv_test rendezvous_pairing rendezvous_load rendezvous_faults rendezvous_entry
                 rendezvous_rejoin)
  zyk_add_test(${rdv_test}_itest LABEL integration TIMEOUT 900
    SOURCES ${rdv_dir}/${rdv_test}.cpp LIBS rdv_harness)
endforeach()
