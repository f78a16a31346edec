# Rendezvous fuzzing: the bytes one peer writes on one connection, to the coordinator's reader,
# the scripted handshake, the dispatcher of each role and the mini coordinator with its key check.
set(rdv_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
set(rdv_fuzz_libs zyk_protocol zyk_common zyk_platform)
foreach(target reader handshake dispatcher)
  set(extra "")
  if(target STREQUAL "dispatcher")
    set(extra coordinator_core)
  endif()
  zyk_add_fuzzer(rdv_${target}_fuzz CORPUS ${rdv_fuzz_dir}/corpus/${target}
                 SOURCES ${rdv_fuzz_dir}/${target}_fuzz.cpp ${rdv_fuzz_dir}/rdv_fuzz.cpp
                 LIBS ${extra} ${rdv_fuzz_libs}
                 OPTIONS -close_fd_mask=3)
endforeach()
# The replay listens on 7300-7400, in a network namespace of its own.
zyk_add_fuzzer(rdv_mini_fuzz CORPUS ${rdv_fuzz_dir}/corpus/mini
               SOURCES ${rdv_fuzz_dir}/mini_fuzz.cpp ${rdv_fuzz_dir}/rdv_fuzz.cpp
               LIBS ${rdv_fuzz_libs}
               OPTIONS -close_fd_mask=3 PRIVATE_NET)
