# End to end over an emulated link (scripts/demo --link: the viewer behind linkemu --netns, which
# needs root): the automatic mode's choice on a measured round trip, and painting under loss with
# partial frames shown or withheld.
find_program(ZYK_UDP_XVFB Xvfb REQUIRED)
find_program(ZYK_UDP_GLXGEARS glxgears REQUIRED)
foreach(case auto_udp auto_tcp loss_1 loss_5 loss_10 withheld_1 reorder_5)
  add_test(NAME udp_e2e_${case}
           COMMAND ${ZYK_PRIVATE_NET} bash ${CMAKE_CURRENT_LIST_DIR}/udp_link_check.sh
                   ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${case})
  # The sender's mini coordinator takes a port of 7300-7400, its UDP sockets ports from 7400:
  # in a network namespace of each test's own (linkemu --netns nests the viewer's inside it).
  set_tests_properties(udp_e2e_${case} PROPERTIES LABELS e2e TIMEOUT 300 SKIP_RETURN_CODE 77
                                       ${ZYK_E2E_TEST_PROPERTIES})
endforeach()
