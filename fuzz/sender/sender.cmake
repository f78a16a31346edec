# Frame sender fuzzing: everything a receiver writes on its link (configuration reply, handshake
# echo, acknowledgements), read by the sender's side of one link.
zyk_add_fuzzer(sender_link_fuzz CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_fuzz.cpp
               LIBS jrt_sender jrt zyk_protocol zyk_common zyk_platform
               OPTIONS -close_fd_mask=3)
