# The receiver engine with the real frame sender over loopback (and the harness the receiver's
# loopback benchmark shares).
add_library(receiver_loopback_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/loopback_harness.cpp)
target_include_directories(receiver_loopback_harness PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(receiver_loopback_harness PUBLIC hbq_receiver_engine jrt_sender
                      jrt_test_support zyk_patch jrt zyk_protocol zyk_common zyk_platform)
zyk_add_test(receiver_loopback_itest LABEL integration TIMEOUT 300
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/receiver_loopback_itest.cpp
             LIBS receiver_loopback_harness)
