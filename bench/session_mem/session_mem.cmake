# Memory of hbq_viewer or hbq_host under a hostile sender holding the key (printed figures).
zyk_add_bench(session_mem
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_mem_bench.cpp
                      $<TARGET_OBJECTS:zyk_protocol_viewer>
              LIBS zyk_protocol jrt zyk_common zyk_platform OpenSSL::Crypto Threads::Threads)
add_dependencies(session_mem_bench hbq_viewer hbq_host hbq_receiver)
