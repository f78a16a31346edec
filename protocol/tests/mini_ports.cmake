# The mini coordinator listens on the fixed ports 7300-7400. Its tests run in a network namespace
# of their own (see tests/support/private_net.h), so they neither meet nor hold the machine's ports and need no
# lock against the other tests that start a mini coordinator.
# Its tests share the process's one mini coordinator, as an application's viewers do: they run in
# one process, so that none passes only by the fresh state of a process of its own.
zyk_add_test(mini_ports_itest LABEL integration TIMEOUT 900 ONE_PROCESS
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mini_ports.cpp
  LIBS zyk_protocol zyk_common zyk_platform OpenSSL::Crypto)
