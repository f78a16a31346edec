# The sender's tests drive it with the loopback test receiver.
file(GLOB sender_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp
     ${CMAKE_CURRENT_LIST_DIR}/*_itest.cpp)
foreach(src ${sender_test_sources})
  get_filename_component(n ${src} NAME_WE)
  target_link_libraries(${n} PRIVATE jrt_test_support)
  target_sources(${n} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sender_fixture.cpp)
endforeach()
