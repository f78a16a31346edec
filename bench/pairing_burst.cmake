# Time to pair a burst of 200 viewers joining 20 conferences at once through the coordinator
# program, beside one viewer paired alone. Built on the rendezvous tests' harness (a GoogleTest
# program that picks its own free port range); not registered as a test.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
set(pairing_rdv_dir ${PROJECT_SOURCE_DIR}/tests/integration/rendezvous)
add_executable(pairing_burst_bench ${CMAKE_CURRENT_LIST_DIR}/pairing_burst_bench.cpp
               ${pairing_rdv_dir}/rdv_harness.cpp)
target_include_directories(pairing_burst_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(pairing_burst_bench PRIVATE zyk_protocol zyk_common zyk_platform
                      OpenSSL::Crypto GTest::gtest Threads::Threads)
target_compile_definitions(pairing_burst_bench PRIVATE
  RDV_COORDINATOR="$<TARGET_FILE:coordinator>"
  RDV_VIEWER_PEER="$<TARGET_FILE:rdv_viewer_peer>")
add_dependencies(pairing_burst_bench coordinator rdv_viewer_peer)
