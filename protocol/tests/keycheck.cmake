# The key check is library-internal (hidden in zyk_protocol and joinwire alike), so its tests take
# the viewer-side objects in directly.
zyk_add_test(keycheck_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keycheck_cases.cpp $<TARGET_OBJECTS:zyk_protocol_viewer>
  LIBS zyk_protocol zyk_common zyk_platform OpenSSL::Crypto)
zyk_add_test(keycheck_deadline_itest LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keycheck_deadline.cpp $<TARGET_OBJECTS:zyk_protocol_viewer>
  LIBS zyk_protocol zyk_common zyk_platform OpenSSL::Crypto)
