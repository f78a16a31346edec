# The plug-in: its render and single-sign-on reading against the archive, and the shared library
# as a viewer loads it (by path, with dlopen), with its dynamic symbol table checked.
# Verbose: the single-sign-on lines it checks are traces.
zyk_add_test(plugin_render_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_render_test.cpp LIBS hbq_plugin_front
  PROPERTIES ENVIRONMENT HBQ_VERBOSE=1)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
# The fake sender takes the key check in directly (it is library-internal). Verbose: the servers
# made are counted from the plug-in's traces.
zyk_add_test(plugin_exports_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_exports_test.cpp $<TARGET_OBJECTS:zyk_protocol_viewer>
  LIBS hbq_plugin_front OpenSSL::Crypto
  PROPERTIES ENVIRONMENT HBQ_VERBOSE=1)
# The host side knows only the library's path and its public header; the fake sender takes the
# key check in directly (it is library-internal).
zyk_add_test(plugin_dlopen_itest LABEL integration TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_dlopen_itest.cpp $<TARGET_OBJECTS:zyk_protocol_viewer>
  LIBS jrt zyk_protocol zyk_common zyk_platform OpenSSL::Crypto ${CMAKE_DL_LIBS})
target_compile_definitions(plugin_dlopen_itest PRIVATE
                           HBQ_RECEIVER_PATH="$<TARGET_FILE:hbq_receiver>")
add_dependencies(plugin_dlopen_itest hbq_receiver)
add_test(NAME plugin_exported_names
         COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:hbq_receiver>
                 -DNM=${CMAKE_NM} -P ${CMAKE_CURRENT_LIST_DIR}/plugin_exports_check.cmake)
set_tests_properties(plugin_exported_names PROPERTIES LABELS unit)
