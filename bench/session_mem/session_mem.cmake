# Memory of hbq_viewer or hbq_host under a hostile sender holding the key (printed figures).
add_executable(session_mem_bench ${CMAKE_CURRENT_LIST_DIR}/session_mem_bench.cpp
                                 $<TARGET_OBJECTS:zyk_protocol_viewer>)
target_include_directories(session_mem_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(session_mem_bench PRIVATE zyk_protocol jrt zyk_common zyk_platform
                                                OpenSSL::Crypto Threads::Threads)
add_dependencies(session_mem_bench hbq_viewer hbq_host hbq_receiver)
