include(GoogleTest)

# Launcher for tests that listen on fixed ports: each runs in a network namespace of its own, so
# they can run side by side (one at a time under a lock where no namespace can be had).
set(ZYK_PRIVATE_NET bash ${CMAKE_CURRENT_LIST_DIR}/../tests/support/in_private_net.sh)
# Every end-to-end test's CTest properties. PROCESSORS: each keeps a GL program's software
# rendering, its X server, the sender and the viewer going, but mostly waits for their frames;
# two at a time beside each other hold their deadlines even on two loaded cores (four test jobs),
# more would starve one another's frames. COST: they take tens of seconds, so a fresh tree (no
# timings yet) starts them first rather than leaving them for the end.
set(ZYK_E2E_TEST_PROPERTIES PROCESSORS 2 COST 60)
# Integration tests take seconds (some wait out a peer's time-out), unit tests milliseconds: on a
# fresh tree the integration tests start next, and the unit tests fill the gaps at the end.
set(ZYK_INTEGRATION_TEST_PROPERTIES COST 10)

# Test programs that run on one thread and start none of our programs beside them: a race
# detector has nothing to look at there, so the tsan preset (ZYK_TSAN_ONLY_THREADED) leaves them
# out of its build, as it leaves out the end-to-end programs, which it never runs. Every other
# test program counts as threaded. In a build without sanitizers each listed program has a
# pthread_create of its own that fails it: a program that comes to start a thread by design must
# leave the list and be tested under the race detector again; otherwise the thread is the fault.
set(ZYK_SINGLE_THREADED_TESTS
    ack_reader_test admission_test command_line_test dec_coef_test dec_kernels_test
    dec_markers_test dec_tile_test enc_psnr_test express_packet_test frame_skip_test
    hash_table_test join_outcome_test linkemu_link_test live_settings_test mini_places_test
    mini_string_test missing_gl_symbol_test plugin_backend_test plugin_render_test
    pluginhost_test prim_color_huffman_test prim_fdct_test printable_test readback_choice_test
    shared_place_test
    sso_join_text_fuzz_replay_test sso_text_tests stripe_plan_test tiles_jpeg_fuzz_replay_test
    tiles_tile_fuzz_replay_test timer_test track_request_fuzz_replay_test udp_frames_test
    udp_fuzz_replay_test udp_pacing_test viewer_options_test window_search_test window_table_test
    wire_test x11_backend_test)
option(ZYK_TSAN_ONLY_THREADED "Build and register only the threaded test programs" OFF)
set(ZYK_SINGLE_THREAD_GUARD ${CMAKE_CURRENT_LIST_DIR}/../tests/support/single_thread_guard.cpp)

# Parsing GoogleTest's and GoogleMock's headers costs a test file about a fifth of its compile
# time: every test program takes them from one precompiled header, made once per build (with the
# test programs' own flags: it belongs to an executable like theirs). Not behind a compiler cache
# (CMAKE_CXX_COMPILER_LAUNCHER), which serves those objects anyway and could not cache them with
# a precompiled header.
option(ZYK_TEST_PCH "Test programs share one precompiled GoogleTest/GoogleMock header" ON)
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(ZYK_TEST_PCH OFF)
endif()
function(zyk_test_pch_target)
  if(TARGET zyk_test_pch)
    return()
  endif()
  set(main ${CMAKE_BINARY_DIR}/zyk_test_pch_main.cpp)
  if(NOT EXISTS ${main})
    file(WRITE ${main} "int main() { return 0; }\n")
  endif()
  add_executable(zyk_test_pch EXCLUDE_FROM_ALL ${main})
  target_link_libraries(zyk_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_precompile_headers(zyk_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  if(ZYK_UNOPTIMISED_TESTS)
    target_compile_options(zyk_test_pch PRIVATE -O0)
  endif()
endfunction()

# zyk_add_test(<name> LABEL unit|integration|e2e SOURCES ... [LIBS ...] [PROPERTIES ...]
#              [PREFIX text] [PRIVATE_NET] [ONE_PROCESS])
# One GoogleTest executable, each of its tests registered with CTest under the label (names
# prefixed by PREFIX, for programs that share test names). PRIVATE_NET runs each test (and the
# listing of tests) through ZYK_PRIVATE_NET. ONE_PROCESS registers the program as one CTest test
# that runs all of its tests in one process, for programs whose tests share process-wide state
# (what one test leaves behind must not fail the next).
function(zyk_add_test name)
  cmake_parse_arguments(T "PRIVATE_NET;ONE_PROCESS" "LABEL;TIMEOUT;PREFIX" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(single_threaded OFF)
  if(name IN_LIST ZYK_SINGLE_THREADED_TESTS)
    set(single_threaded ON)
  endif()
  if(ZYK_TSAN_ONLY_THREADED AND (single_threaded OR T_LABEL STREQUAL "e2e"))
    # Still a target, for the settings the callers add to it; neither built nor registered.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  if(single_threaded AND NOT ZYK_SANITIZE)
    target_sources(${name} PRIVATE ${ZYK_SINGLE_THREAD_GUARD})
    target_link_options(${name} PRIVATE -Wl,--export-dynamic-symbol=pthread_create)
  endif()
  if(ZYK_UNOPTIMISED_TESTS)
    target_compile_options(${name} PRIVATE -O0)  # after the build type's level, so it wins
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(ZYK_TEST_PCH)
    zyk_test_pch_target()
    target_precompile_headers(${name} REUSE_FROM zyk_test_pch)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_PRIVATE_NET)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ZYK_PRIVATE_NET}")
  endif()
  if(T_LABEL STREQUAL "e2e")
    list(APPEND T_PROPERTIES ${ZYK_E2E_TEST_PROPERTIES})
  elseif(T_LABEL STREQUAL "integration")
    list(APPEND T_PROPERTIES ${ZYK_INTEGRATION_TEST_PROPERTIES})
  endif()
  if(T_ONE_PROCESS)
    add_test(NAME ${T_PREFIX}${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(${T_PREFIX}${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
                                                       ${T_PROPERTIES})
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${T_PREFIX}"
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
endfunction()

# zyk_add_compiler_test(<name> SOURCES ... [LIBS ...])
# A plain test program (no GoogleTest, so that it builds in seconds) whose point is what the
# compiler does: labelled unit and both_compilers, and built by the fuzz preset (clang) as well,
# whose pass runs the tests of that label.
function(zyk_add_compiler_test name)
  cmake_parse_arguments(C "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${C_SOURCES})
  target_link_libraries(${name} PRIVATE ${C_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "unit;both_compilers" TIMEOUT 60)
  set_property(GLOBAL APPEND PROPERTY zyk_compiler_tests ${name})
endfunction()

# zyk_add_e2e(<name> SCRIPT <file> [ARGS ...] [TIMEOUT seconds] [PROPERTIES ...])
# One end-to-end test: bash runs the script with ARGS in a network namespace of the test's own
# (the senders' mini coordinators take ports of 7300-7400, their UDP sockets ports from 7400),
# labelled e2e with ZYK_E2E_TEST_PROPERTIES. TIMEOUT defaults to 300 s.
function(zyk_add_e2e name)
  cmake_parse_arguments(E "" "SCRIPT;TIMEOUT" "ARGS;PROPERTIES" ${ARGN})
  if(NOT E_TIMEOUT)
    set(E_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${ZYK_PRIVATE_NET} bash ${E_SCRIPT} ${E_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT ${E_TIMEOUT} ${E_PROPERTIES}
                                          ${ZYK_E2E_TEST_PROPERTIES})
endfunction()

# zyk_library(<name> SHARED|STATIC SOURCES ... [LIBS ...])
function(zyk_library name kind)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  add_library(${name} ${kind} ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(L_LIBS)
    target_link_libraries(${name} PRIVATE ${L_LIBS})
  endif()
  if(L_PUBLIC_LIBS)
    target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS})
  endif()
endfunction()

# zyk_tests(DIR <dir> [UNIT name ...] [INTEGRATION name ...] LIBS ...): each <dir>/<name>.cpp
# becomes one test program of that name, labelled unit or integration, linking LIBS. Per-file
# programs keep one broken test file from holding up the others.
function(zyk_tests)
  cmake_parse_arguments(G "" "DIR" "UNIT;INTEGRATION;LIBS" ${ARGN})
  foreach(n ${G_UNIT})
    zyk_add_test(${n} LABEL unit SOURCES ${G_DIR}/${n}.cpp LIBS ${G_LIBS})
  endforeach()
  foreach(n ${G_INTEGRATION})
    zyk_add_test(${n} LABEL integration SOURCES ${G_DIR}/${n}.cpp LIBS ${G_LIBS} TIMEOUT 300)
  endforeach()
endfunction()

# Files named *_avx2.cpp hold kernels chosen at run time; only they are built for AVX2.
function(zyk_avx2_sources)
  foreach(src ${ARGN})
    if(src MATCHES "_avx2\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx2")
    endif()
  endforeach()
endfunction()
