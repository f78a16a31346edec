add_executable(zyk_dashboard ${CMAKE_CURRENT_LIST_DIR}/dashboard.cpp)
