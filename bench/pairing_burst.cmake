# Time to pair a burst of 200 viewers joining 20 conferences at once through the coordinator
# program, beside one viewer paired alone. Built on the rendezvous tests' harness (a GoogleTest
# program that picks its own free port range); not registered as a test.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
zyk_add_bench(pairing_burst SOURCES ${CMAKE_CURRENT_LIST_DIR}/pairing_burst_bench.cpp
              LIBS rdv_harness)
