add_executable(zyk_dashboard ${CMAKE_CURRENT_LIST_DIR}/dashboard.cpp)
target_include_directories(zyk_dashboard PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(zyk_dashboard PRIVATE zyk_platform)
