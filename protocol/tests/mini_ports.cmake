# The mini coordinator listens on the fixed ports 7300-7400: its tests never run two at once
# (other tests that start a mini coordinator take the same lock).
zyk_add_test(mini_ports_itest LABEL integration TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mini_ports.cpp
  LIBS zyk_protocol zyk_common zyk_platform OpenSSL::Crypto
  PROPERTIES RESOURCE_LOCK mini_ports)
