# GL end-to-end tests: Xvfb of their own, Mesa's llvmpipe, the interceptor preloaded.
find_library(GL_E2E_LIBX11 NAMES X11 REQUIRED)
zyk_add_test(gl_capture_e2e LABEL e2e TIMEOUT 600
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/gl_capture_e2e.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/gl_map_e2e.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/gl_e2e_support.cpp
             LIBS jrt_test_support jrt ${GL_E2E_LIBX11}
             # The programs start mini coordinators (ports 7300-7400) and UDP links (7400 on).
             PRIVATE_NET)
target_compile_definitions(gl_capture_e2e PRIVATE
                           ZYK_E2E_LIB_DIR="${CMAKE_BINARY_DIR}/lib"
                           ZYK_E2E_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
# Under ASan a preloaded interceptor needs the sanitizer's runtime loaded first.
if(ZYK_SANITIZE STREQUAL "asan")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE gl_e2e_asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  target_compile_definitions(gl_capture_e2e PRIVATE ZYK_E2E_PRELOAD_FIRST="${gl_e2e_asan}")
endif()
add_dependencies(gl_capture_e2e opengl32 opengl32_core opengl32_gl opengl32_glx gltest
                 gltest_glvnd gltest_dlopen zyk_dashboard zyk_patch zyk_tiles)
