# The plug-in host hbq_host: loads libhbq_receiver.so by name as a VNC viewer does. It writes its
# frames with the viewer tool's image writer, built here from the same source.
find_package(PNG QUIET)
find_library(ZYK_HOST_LIBX11 NAMES X11 REQUIRED)
add_library(hbq_host_image STATIC ${PROJECT_SOURCE_DIR}/tools/viewer/image_file.cpp)
target_include_directories(hbq_host_image PUBLIC ${PROJECT_SOURCE_DIR})
if(PNG_FOUND)
  target_compile_definitions(hbq_host_image PRIVATE ZYK_VIEWER_PNG)
  target_link_libraries(hbq_host_image PRIVATE PNG::PNG)
endif()

add_library(hbq_host_parts STATIC ${CMAKE_CURRENT_LIST_DIR}/handover.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/host_options.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/host_windows.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/plugin_library.cpp)
target_include_directories(hbq_host_parts PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(hbq_host_parts PUBLIC ${CMAKE_DL_LIBS} Threads::Threads)

add_executable(hbq_host ${CMAKE_CURRENT_LIST_DIR}/host_main.cpp
                        ${CMAKE_CURRENT_LIST_DIR}/x_view.cpp
                        ${PROJECT_SOURCE_DIR}/tools/viewer/stop_signals.cpp)
target_link_libraries(hbq_host PRIVATE hbq_host_parts hbq_host_image zyk_common ${ZYK_HOST_LIBX11})
# Loaded by name at run time, from beside the program (its RUNPATH); never linked.
add_dependencies(hbq_host hbq_receiver)

zyk_add_test(pluginhost_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pluginhost_test.cpp LIBS hbq_host_parts)
# The window set against the library loaded by path and an in-process sender (the key check of
# the sender side comes in directly, as for the library's own dlopen test).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
zyk_add_test(pluginhost_itest LABEL integration TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_windows_itest.cpp $<TARGET_OBJECTS:zyk_protocol_viewer>
  LIBS hbq_host_parts jrt zyk_protocol zyk_common zyk_platform OpenSSL::Crypto)
target_compile_definitions(pluginhost_itest PRIVATE HBQ_RECEIVER_PATH="$<TARGET_FILE:hbq_receiver>")
add_dependencies(pluginhost_itest hbq_receiver)
