# The real VNC chain end to end: Xtigervnc's desktop with a GL program and the interceptor, Xvfb
# with TigerVNC's viewer, the coordinator, and remoteseat painting into the viewer's window.
find_package(X11 REQUIRED)
find_program(ZYK_VNC_XTIGERVNC Xtigervnc REQUIRED)
find_program(ZYK_VNC_VIEWER vncviewer REQUIRED)
add_executable(vnc_probe ${CMAKE_CURRENT_LIST_DIR}/vnc_probe.cpp)
target_include_directories(vnc_probe PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(vnc_probe PRIVATE X11::X11)
set_target_properties(vnc_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
foreach(run "glxgears;live;tcp" "gltest;exact;tcp" "gltest;close;udp")
  list(GET run 0 app)
  list(GET run 1 check)
  list(GET run 2 road)
  set(args --build-dir ${CMAKE_BINARY_DIR} --app ${app} --check ${check})
  if(road STREQUAL "udp")
    list(APPEND args --udp)
  endif()
  zyk_add_e2e(remoteseat_vnc_${app}_${road}_e2e SCRIPT ${CMAKE_CURRENT_LIST_DIR}/vnc_chain.sh
              ARGS ${args})
endforeach()

# What a user meets in the same chain: exit status, a window that moves, a window resized while
# nobody watched, remoteseat's own end. bad_sender is a sender whose every session set-up fails.
add_executable(vnc_bad_sender ${CMAKE_CURRENT_LIST_DIR}/bad_sender.cpp)
target_link_libraries(vnc_bad_sender PRIVATE zyk_protocol)
set_target_properties(vnc_bad_sender PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
zyk_add_e2e(remoteseat_vnc_user_e2e SCRIPT ${CMAKE_CURRENT_LIST_DIR}/vnc_user_check.sh
            ARGS --build-dir ${CMAKE_BINARY_DIR} TIMEOUT 600)

# A window-to-PNG tool for the demo's screenshot (and the VNC benchmark's).
find_package(PNG REQUIRED)
add_executable(window_shot ${CMAKE_CURRENT_LIST_DIR}/window_shot.cpp
                           ${PROJECT_SOURCE_DIR}/tools/viewer/image_file.cpp)
target_include_directories(window_shot PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(window_shot PRIVATE ZYK_VIEWER_PNG)
target_link_libraries(window_shot PRIVATE X11::X11 PNG::PNG)

# The demo's VNC road, briefly: frames painted into the viewer's window and its picture saved.
# The watching time starts at the first frame painted, so one second is enough.
zyk_add_e2e(demo_vnc_e2e SCRIPT ${PROJECT_SOURCE_DIR}/scripts/demo
            ARGS --no-build --build-dir ${CMAKE_BINARY_DIR} --vnc --seconds 1
                 --out ${CMAKE_BINARY_DIR}/demo/demo_vnc_e2e.png
            TIMEOUT 360)
