# Time to pair a burst of 200 viewers joining 20 conferences at once through the coordinator
# program, beside one viewer paired alone. Built on the rendezvous tests' harness (a GoogleTest
# program that picks its own free port range); not registered as a test.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
add_executable(pairing_burst_bench ${CMAKE_CURRENT_LIST_DIR}/pairing_burst_bench.cpp)
target_link_libraries(pairing_burst_bench PRIVATE rdv_harness)
