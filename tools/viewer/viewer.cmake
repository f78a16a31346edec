# The viewer tool: the receiver engine with a backend that keeps frames for an image file.
# viewer_sso (the tool's options and the single-sign-on text) is also used by tests.
add_library(viewer_sso STATIC ${CMAKE_CURRENT_LIST_DIR}/viewer_options.cpp)
target_include_directories(viewer_sso PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(viewer_sso PUBLIC hbq_sso_text zyk_common)

find_package(PNG QUIET)
add_library(viewer_image STATIC ${CMAKE_CURRENT_LIST_DIR}/image_file.cpp)
target_include_directories(viewer_image PUBLIC ${PROJECT_SOURCE_DIR})
if(PNG_FOUND)
  target_compile_definitions(viewer_image PRIVATE ZYK_VIEWER_PNG)
  target_link_libraries(viewer_image PRIVATE PNG::PNG)
endif()
add_executable(hbq_viewer ${CMAKE_CURRENT_LIST_DIR}/viewer_main.cpp
                          ${CMAKE_CURRENT_LIST_DIR}/sso_argument.cpp
                          ${CMAKE_CURRENT_LIST_DIR}/file_backend.cpp
                          ${CMAKE_CURRENT_LIST_DIR}/stop_signals.cpp)
target_link_libraries(hbq_viewer PRIVATE viewer_sso viewer_image hbq_receiver_engine zyk_protocol
                                         zyk_common zyk_platform Threads::Threads)
zyk_add_test(viewer_file_backend_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_backend_test.cpp ${CMAKE_CURRENT_LIST_DIR}/file_backend.cpp
  LIBS hbq_receiver_engine viewer_image)
# The codecs are loaded by name from beside the program.
add_dependencies(hbq_viewer zyk_patch zyk_tiles)
zyk_add_test(viewer_options_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_options_test.cpp LIBS viewer_sso)
# The viewer's join made again when a sender turns it away in the set-up (the real program); the
# fake sender takes the key check in directly (it is library-internal).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
zyk_add_test(viewer_rejoin_itest LABEL integration TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_rejoin_itest.cpp $<TARGET_OBJECTS:zyk_protocol_viewer>
  LIBS jrt zyk_protocol zyk_common zyk_platform OpenSSL::Crypto)
target_compile_definitions(viewer_rejoin_itest PRIVATE HBQ_VIEWER="$<TARGET_FILE:hbq_viewer>")
add_dependencies(viewer_rejoin_itest hbq_viewer)
