# Plain VNC against the interceptor's road: an RFB client that counts the updates over the GL
# window (on Debian's libvncclient). The window-to-PNG tool it uses is built with the VNC
# chain's tests (tests/e2e/vnc).
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZYK_VNCCLIENT REQUIRED IMPORTED_TARGET libvncclient)
add_executable(rfb_frame_count ${CMAKE_CURRENT_LIST_DIR}/rfb_frame_count.cpp)
target_link_libraries(rfb_frame_count PRIVATE PkgConfig::ZYK_VNCCLIENT)
