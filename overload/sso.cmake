# Single sign-on text and window tracking: an archive taken into the interceptor core.
if(NOT TARGET overload_sso)
  add_library(overload_sso STATIC ${CMAKE_CURRENT_LIST_DIR}/sso.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/track_window.cpp)
  set_target_properties(overload_sso PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(overload_sso PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(overload_sso PUBLIC jrt zyk_protocol zyk_common zyk_platform
                                            Threads::Threads ${CMAKE_DL_LIBS})
endif()
