# The test VNC server extension: a small library (also used by the "TrackWindow" client's
# tests) and the vncext program.
add_library(vncext_server STATIC ${CMAKE_CURRENT_LIST_DIR}/ext_server.cpp)
target_include_directories(vncext_server PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vncext_server PUBLIC zyk_platform Threads::Threads)

add_executable(vncext ${CMAKE_CURRENT_LIST_DIR}/vncext_main.cpp)
target_link_libraries(vncext PRIVATE vncext_server)
