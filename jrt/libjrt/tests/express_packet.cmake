# The express packet test feeds the real tile codec's output to the wire module's parser.
target_link_libraries(express_packet_test PRIVATE zyk_tiles)
