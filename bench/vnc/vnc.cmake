# Plain VNC against the interceptor's road: an RFB client that counts the updates over the GL
# window (on Debian's libvncclient), and a window-to-PNG tool for the demo's screenshot.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZYK_VNCCLIENT REQUIRED IMPORTED_TARGET libvncclient)
add_executable(rfb_frame_count ${CMAKE_CURRENT_LIST_DIR}/rfb_frame_count.cpp)
target_link_libraries(rfb_frame_count PRIVATE PkgConfig::ZYK_VNCCLIENT)

find_package(X11 REQUIRED)
find_package(PNG REQUIRED)
add_executable(window_shot ${CMAKE_CURRENT_LIST_DIR}/window_shot.cpp
                           ${PROJECT_SOURCE_DIR}/tools/viewer/image_file.cpp)
target_include_directories(window_shot PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(window_shot PRIVATE ZYK_VIEWER_PNG)
target_link_libraries(window_shot PRIVATE X11::X11 PNG::PNG)

# The demo's VNC road, briefly: frames painted into the viewer's window and its picture saved.
# Its sender's fixed ports are kept in a network namespace of its own.
add_test(NAME demo_vnc_e2e
         COMMAND ${ZYK_PRIVATE_NET} bash ${PROJECT_SOURCE_DIR}/scripts/demo --no-build
                 --build-dir ${CMAKE_BINARY_DIR} --vnc --seconds 4
                 --out ${CMAKE_BINARY_DIR}/demo/demo_vnc_e2e.png)
set_tests_properties(demo_vnc_e2e PROPERTIES LABELS e2e TIMEOUT 180
                                  ${ZYK_E2E_TEST_PROPERTIES})
