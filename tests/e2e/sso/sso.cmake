# End to end through single sign-on with an unchanged GL program (scripts/demo's chain, briefly).
find_program(ZYK_SSO_XVFB Xvfb REQUIRED)
find_program(ZYK_SSO_GLXGEARS glxgears REQUIRED)
foreach(road tcp udp)
  add_test(NAME sso_glxgears_${road}_e2e
           COMMAND ${ZYK_PRIVATE_NET} bash ${CMAKE_CURRENT_LIST_DIR}/sso_chain_check.sh
                   ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${road})
  # The sender's mini coordinator takes a port of 7300-7400, its UDP sockets ports from 7400:
  # in a network namespace of each test's own.
  set_tests_properties(sso_glxgears_${road}_e2e PROPERTIES LABELS e2e TIMEOUT 300
                                                ${ZYK_E2E_TEST_PROPERTIES})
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
add_test(NAME sso_glxgears_udp_picture_e2e
         COMMAND ${ZYK_PRIVATE_NET} bash ${CMAKE_CURRENT_LIST_DIR}/sso_udp_picture_check.sh
                 ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(sso_glxgears_udp_picture_e2e PROPERTIES LABELS e2e TIMEOUT 300
                                                  ${ZYK_E2E_TEST_PROPERTIES})
