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

add_executable(hbq_host ${CMAKE_CURRENT_LIST_DIR}/host_main.cpp ${CMAKE_CURRENT_LIST_DIR}/x_view.cpp)
target_link_libraries(hbq_host PRIVATE hbq_host_parts hbq_host_image ${ZYK_HOST_LIBX11})
# Loaded by name at run time, from beside the program (its RUNPATH); never linked.
add_dependencies(hbq_host hbq_receiver)

zyk_add_test(pluginhost_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pluginhost_test.cpp LIBS hbq_host_parts)
