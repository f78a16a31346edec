# The plug-in's render of a 1920x1080 swap image into a viewer's framebuffer beside a plain
# memcpy of the same bytes.
zyk_add_bench(plugin_render SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_render_bench.cpp
              LIBS hbq_plugin_front)
