# End to end over an emulated link (scripts/demo --link: the viewer behind linkemu --netns, which
# needs root): the automatic mode's choice on a measured round trip, and painting under loss with
# partial frames shown or withheld.
find_program(ZYK_UDP_XVFB Xvfb REQUIRED)
find_program(ZYK_UDP_GLXGEARS glxgears REQUIRED)
foreach(case auto_udp auto_tcp loss_1 loss_5 loss_10 withheld_1 reorder_5)
  # linkemu --netns nests the viewer's network namespace inside the test's.
  zyk_add_e2e(udp_e2e_${case} SCRIPT ${CMAKE_CURRENT_LIST_DIR}/udp_link_check.sh
              ARGS ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${case}
              PROPERTIES SKIP_RETURN_CODE 77)
endforeach()
