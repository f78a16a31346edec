# linkemu: a relay with delay, rate cap, loss, reordering and duplication for tests and
# benchmarks (the kernel here has no netem), or (--netns) an emulated IP link to a command in a
# network namespace of its own. linkemu_core runs in-process; linkemu is the program.
set(linkemu_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(linkemu_core STATIC ${linkemu_dir}/link.cpp ${linkemu_dir}/options.cpp
                                ${linkemu_dir}/relay.cpp ${linkemu_dir}/netns.cpp)
target_include_directories(linkemu_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(linkemu_core PUBLIC zyk_platform Threads::Threads)

add_executable(linkemu ${linkemu_dir}/linkemu_main.cpp)
target_link_libraries(linkemu PRIVATE linkemu_core)

zyk_add_test(linkemu_link_test LABEL unit
             SOURCES ${linkemu_dir}/link_test.cpp LIBS linkemu_core)
zyk_add_test(linkemu_relay_test LABEL integration TIMEOUT 300
             SOURCES ${linkemu_dir}/relay_test.cpp ${linkemu_dir}/relay_bounds_test.cpp
                     ${linkemu_dir}/test_support.cpp ${linkemu_dir}/test_support.h
             LIBS linkemu_core)
target_compile_definitions(linkemu_relay_test PRIVATE LINKEMU_PROGRAM="$<TARGET_FILE:linkemu>")
add_dependencies(linkemu_relay_test linkemu)
# Runs linkemu --netns (root) with the test program itself as the command.
zyk_add_test(linkemu_netns_test LABEL integration TIMEOUT 300
             SOURCES ${linkemu_dir}/netns_test.cpp ${linkemu_dir}/test_support.cpp
                     ${linkemu_dir}/test_support.h
             LIBS linkemu_core)
target_compile_definitions(linkemu_netns_test PRIVATE LINKEMU_PROGRAM="$<TARGET_FILE:linkemu>")
add_dependencies(linkemu_netns_test linkemu)

if(ZYK_BENCH)
  add_executable(linkemu_bench ${linkemu_dir}/linkemu_bench.cpp ${linkemu_dir}/test_support.cpp)
  target_link_libraries(linkemu_bench PRIVATE linkemu_core)
endif()
