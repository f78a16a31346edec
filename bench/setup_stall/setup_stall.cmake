# The application's memory and lines beside viewers that stall right after the key check, or come
# and go (printed figures; run_setup_stall_bench.sh runs it beside glxgears).
zyk_add_bench(setup_stall SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_stall_bench.cpp
              LIBS zyk_protocol hbq_sso_text zyk_common Threads::Threads)
