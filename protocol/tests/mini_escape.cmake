# A mini coordinator on the fixed ports 7300-7400, in a network namespace of its own.
zyk_add_test(mini_escape_itest LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mini_escape.cpp
  LIBS zyk_protocol zyk_common zyk_platform
  PRIVATE_NET)
