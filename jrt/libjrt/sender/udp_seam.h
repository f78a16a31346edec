// The sender's UDP path: the per-link proof words and UDP socket (their port and words travel in
// the link's jrt_cfg_hdr), the probe listener that enables UDP for a link, a stripe's express
// packets (encoded once, sent by each link's own loop) and the round-trip test of automatic UDP
// mode.
#pragma once

#include <memory>
#include <vector>

#include "common/zyk_common.h"
#include "jrt/libjrt/codecs.h"
#include "jrt/libjrt/sender/receiver_link.h"
#include "jrt/libjrt/sender/sender_options.h"

// Two random proof words from the kernel's CSPRNG, never both 0.
void draw_proof_words(receiver_link& link);

// Binds the link's UDP socket on the local address of its TCP socket, at the first free port
// from start_port (0 means 6666). Returns the port, 0 when no socket could be bound.
int bind_udp_port(receiver_link& link, int start_port);

// Starts the link's probe listener (called by bridge before the configuration exchange): a
// thread that reads datagrams on the link's UDP socket until the first valid probe from the TCP
// peer's address, then stores that source as the link's udp address, enables UDP for the link
// and queues a JRT_RELIABLE_ACK. It ends earlier when close_udp shuts the socket down.
void start_probe_listener(const std::shared_ptr<receiver_link>& link);

// Whether the link's round-trip time suits UDP (26 to 99999 ms), from the kernel's smoothed RTT
// of the TCP connection.
bool check_network(int tcp_socket);

// Stream 0 of the stripe as express packets, encoded once per carrier for every UDP receiver
// (under the carrier's lock, which is never held across a send). An encoder that fails prints
// its messages and leaves the list empty: the stripe is lost for UDP, the application draws on.
const tile_list& stripe_tiles(const sb& m, pixel_carrier& carrier, CompressTilesPatch_fn compress);

// The TileEmit callback while stripe_tiles encodes: keeps one finished express packet for the
// receivers' loops to send. Does nothing outside stripe_tiles.
void udp_send_tile(unsigned char* tile, int32_t length);

// One datagram from the link's UDP socket to its UDP address, without waiting. A datagram the
// kernel does not take (its send buffer full, or any other refusal) is counted on the link as
// refused. Called only by the link's own loop, which is also the one that closes the socket.
bool send_datagram(receiver_link& link, const uint8_t* data, size_t length, udp_send_fn send);

// Ends the link's probe listener, waits for it and closes the link's UDP socket.
void close_udp(receiver_link& link);
