# The capture's own counts, from unchanged GL programs under an Xvfb of their own.
find_library(CAPTURE_E2E_LIBX11 NAMES X11 REQUIRED)
zyk_add_test(capture_counts_e2e LABEL e2e TIMEOUT 300
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_counts_e2e.cpp
                     ${PROJECT_SOURCE_DIR}/tests/e2e/gl/gl_e2e_support.cpp
             LIBS jrt_test_support jrt ${CAPTURE_E2E_LIBX11}
             # The programs start mini coordinators (ports 7300-7400) and UDP links (7400 on).
             PRIVATE_NET)
target_compile_definitions(capture_counts_e2e PRIVATE
                           ZYK_E2E_LIB_DIR="${CMAKE_BINARY_DIR}/lib"
                           ZYK_E2E_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
if(ZYK_SANITIZE STREQUAL "asan")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE capture_e2e_asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  target_compile_definitions(capture_counts_e2e PRIVATE ZYK_E2E_PRELOAD_FIRST="${capture_e2e_asan}")
endif()
add_dependencies(capture_counts_e2e opengl32 opengl32_core opengl32_gl opengl32_glx gltest
                 zyk_patch zyk_tiles)

# Settings the sender cannot use, in an unchanged GL program under an Xvfb of its own.
zyk_add_test(settings_refused_e2e LABEL e2e TIMEOUT 300
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_refused_e2e.cpp
                     ${PROJECT_SOURCE_DIR}/tests/e2e/gl/gl_e2e_support.cpp
             LIBS jrt_test_support jrt ${CAPTURE_E2E_LIBX11}
             PRIVATE_NET)
target_compile_definitions(settings_refused_e2e PRIVATE
                           ZYK_E2E_LIB_DIR="${CMAKE_BINARY_DIR}/lib"
                           ZYK_E2E_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
if(ZYK_SANITIZE STREQUAL "asan")
  target_compile_definitions(settings_refused_e2e PRIVATE
                             ZYK_E2E_PRELOAD_FIRST="${capture_e2e_asan}")
endif()
add_dependencies(settings_refused_e2e opengl32 opengl32_core opengl32_gl opengl32_glx gltest
                 zyk_patch zyk_tiles)
