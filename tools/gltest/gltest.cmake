# gltest, built three ways so that every way of reaching GL is a real link: against libGL
# (direct calls, glXGetProcAddressARB, GLX 1.3 windows, core profile), against the GL dispatch
# libraries (-lOpenGL -lGLX), and without any GL library (dlopen + dlsym only).
find_library(GLTEST_LIBGL NAMES GL REQUIRED)
find_library(GLTEST_LIBOPENGL NAMES OpenGL REQUIRED)
find_library(GLTEST_LIBGLX NAMES GLX REQUIRED)
find_library(GLTEST_LIBX11 NAMES X11 REQUIRED)

set(gltest_source ${CMAKE_CURRENT_LIST_DIR}/gltest.cpp)
add_executable(gltest ${gltest_source})
target_link_libraries(gltest PRIVATE ${GLTEST_LIBGL} ${GLTEST_LIBX11} ${CMAKE_DL_LIBS} Threads::Threads)

add_executable(gltest_glvnd ${gltest_source})
target_link_libraries(gltest_glvnd PRIVATE ${GLTEST_LIBOPENGL} ${GLTEST_LIBGLX} ${GLTEST_LIBX11}
                                           ${CMAKE_DL_LIBS} Threads::Threads)

add_executable(gltest_dlopen ${gltest_source})
target_compile_definitions(gltest_dlopen PRIVATE GLTEST_NO_GL_LINK)
target_link_libraries(gltest_dlopen PRIVATE ${GLTEST_LIBX11} ${CMAKE_DL_LIBS} Threads::Threads)

foreach(t gltest gltest_glvnd gltest_dlopen)
  target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR})
endforeach()
