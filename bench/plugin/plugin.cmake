# The plug-in's render of a 1920x1080 swap image into a viewer's framebuffer beside a plain
# memcpy of the same bytes.
add_executable(plugin_render_bench ${CMAKE_CURRENT_LIST_DIR}/plugin_render_bench.cpp)
target_include_directories(plugin_render_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(plugin_render_bench PRIVATE hbq_plugin_front)
