# The capture's own counts, and settings the sender cannot use: unchanged GL programs, each test
# under an Xvfb of its own.
find_library(CAPTURE_E2E_LIBX11 NAMES X11 REQUIRED)
if(ZYK_SANITIZE STREQUAL "asan")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE capture_e2e_asan OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

# One such test, from <name>.cpp beside this file.
function(capture_e2e_test name)
  zyk_add_test(${name} LABEL e2e TIMEOUT 300
               SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${name}.cpp
                       ${PROJECT_SOURCE_DIR}/tests/e2e/gl/gl_e2e_support.cpp
               LIBS jrt_test_support jrt ${CAPTURE_E2E_LIBX11}
               # The programs start mini coordinators (ports 7300-7400) and UDP links (7400 on).
               PRIVATE_NET)
  target_compile_definitions(${name} PRIVATE
                             ZYK_E2E_LIB_DIR="${CMAKE_BINARY_DIR}/lib"
                             ZYK_E2E_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  if(ZYK_SANITIZE STREQUAL "asan")
    target_compile_definitions(${name} PRIVATE ZYK_E2E_PRELOAD_FIRST="${capture_e2e_asan}")
  endif()
  add_dependencies(${name} opengl32 opengl32_core opengl32_gl opengl32_glx gltest zyk_patch
                   zyk_tiles)
endfunction()

capture_e2e_test(capture_counts_e2e)
capture_e2e_test(settings_refused_e2e)
