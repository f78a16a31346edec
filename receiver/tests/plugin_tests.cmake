# The plug-in: its render and single-sign-on reading against the archive, and the shared library
# as a viewer loads it (by path, with dlopen), with its dynamic symbol table checked.
zyk_add_test(plugin_render_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_render_test.cpp LIBS hbq_plugin_front)
