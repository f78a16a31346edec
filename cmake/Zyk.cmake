include(GoogleTest)

# zyk_add_test(<name> LABEL unit|integration|e2e SOURCES ... [LIBS ...] [PROPERTIES ...])
# One GoogleTest executable, each of its tests registered with CTest under the label.
function(zyk_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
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

# zyk_glob_tests(<dir> LIBS ...): every <dir>/*_test.cpp becomes one test program labelled unit,
# every <dir>/*_itest.cpp one labelled integration; each links LIBS. Per-file programs keep one
# broken test file from holding up the others. A <dir>/*.cmake fragment is included for anything
# special (extra sources, resource locks).
function(zyk_glob_tests dir)
  cmake_parse_arguments(G "" "" "LIBS" ${ARGN})
  file(GLOB unit_tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB integration_tests CONFIGURE_DEPENDS ${dir}/*_itest.cpp)
  foreach(src ${unit_tests})
    get_filename_component(n ${src} NAME_WE)
    zyk_add_test(${n} LABEL unit SOURCES ${src} LIBS ${G_LIBS})
  endforeach()
  foreach(src ${integration_tests})
    get_filename_component(n ${src} NAME_WE)
    zyk_add_test(${n} LABEL integration SOURCES ${src} LIBS ${G_LIBS} TIMEOUT 300)
  endforeach()
  file(GLOB fragments CONFIGURE_DEPENDS ${dir}/*.cmake)
  foreach(f ${fragments})
    include(${f})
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
