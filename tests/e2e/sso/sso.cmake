# End to end through single sign-on with an unchanged GL program (scripts/demo's chain, briefly).
find_program(ZYK_SSO_XVFB Xvfb REQUIRED)
find_program(ZYK_SSO_GLXGEARS glxgears REQUIRED)
foreach(road tcp udp)
  zyk_add_e2e(sso_glxgears_${road}_e2e SCRIPT ${CMAKE_CURRENT_LIST_DIR}/sso_chain_check.sh
              ARGS ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${road})
endforeach()

# The picture over UDP against the application's own pixels: window_pixels reads (and pauses)
# the application's window on the private X server and compares images.
find_library(ZYK_SSO_LIBX11 NAMES X11 REQUIRED)
add_executable(window_pixels ${CMAKE_CURRENT_LIST_DIR}/window_pixels.cpp)
target_link_libraries(window_pixels PRIVATE ${ZYK_SSO_LIBX11})
find_package(PNG QUIET)
if(PNG_FOUND)  # the viewer writes PNG when it has libpng (tools/viewer/viewer.cmake)
  target_compile_definitions(window_pixels PRIVATE ZYK_WINDOW_PIXELS_PNG)
  target_link_libraries(window_pixels PRIVATE PNG::PNG)
endif()
zyk_add_e2e(sso_glxgears_udp_picture_e2e SCRIPT ${CMAKE_CURRENT_LIST_DIR}/sso_udp_picture_check.sh
            ARGS ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
