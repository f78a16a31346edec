# End to end through single sign-on with an unchanged GL program (scripts/demo's chain, briefly).
find_program(ZYK_SSO_XVFB Xvfb REQUIRED)
find_program(ZYK_SSO_GLXGEARS glxgears REQUIRED)
foreach(road tcp udp)
  add_test(NAME sso_glxgears_${road}_e2e
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/sso_chain_check.sh ${PROJECT_SOURCE_DIR}
                   ${CMAKE_BINARY_DIR} ${road})
  # The sender's mini coordinator takes a port of 7300-7400, its UDP sockets ports from 7400.
  set_tests_properties(sso_glxgears_${road}_e2e PROPERTIES LABELS e2e TIMEOUT 180
                       RESOURCE_LOCK mini_ports)
endforeach()
