# Tests of single sign-on and window tracking: they link the archive alone, not the core.

zyk_add_test(sso_track_window_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sso_track_window_tests.cpp
  LIBS overload_sso vncext_server)
zyk_add_test(sso_text_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sso_text_tests.cpp
  LIBS overload_sso)
# Starts the real mini coordinator (ports 7300-7400) and joins it as a viewer would.
zyk_add_test(sso_join_itest LABEL integration TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sso_join_integration.cpp
  LIBS overload_sso hbq_sso_text
  PRIVATE_NET)
