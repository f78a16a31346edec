# Test peers shared by the transport's tests: a receiver that speaks the frame transport over
# loopback (configuration reply, handshake echo, messages, acknowledgements).
add_library(jrt_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/test_receiver.cpp)
target_include_directories(jrt_test_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(jrt_test_support PUBLIC jrt Threads::Threads)
