# Single sign-on and window tracking: the viewer's reading of the single-sign-on text, and the
# "TrackWindow" request as the test extension (tools/vncext) parses it.
set(overload_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
# Prints the sender's empty-key warning when a round trip has an empty key.
zyk_add_fuzzer(sso_join_text_fuzz CORPUS ${overload_fuzz_dir}/corpus/join_text
               SOURCES ${overload_fuzz_dir}/join_text_fuzz.cpp
               LIBS hbq_sso_text overload_sso zyk_common zyk_platform
               OPTIONS -close_fd_mask=3)
zyk_add_fuzzer(track_request_fuzz CORPUS ${overload_fuzz_dir}/corpus/track_request
               SOURCES ${overload_fuzz_dir}/track_request_fuzz.cpp
               LIBS vncext_server overload_sso zyk_platform)
