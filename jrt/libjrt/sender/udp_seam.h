// The sender's UDP path: the per-link proof words and UDP socket (their port and words travel in
// the link's jrt_cfg_hdr), the probe listener that enables UDP for a link, the tile callback that
// sends a stripe's express packets to every UDP-enabled link, and the round-trip test of
// automatic UDP mode.
#pragma once

#include <memory>
#include <vector>

#include "common/zyk_common.h"
#include "jrt/libjrt/codecs.h"
#include "jrt/libjrt/sender/receiver_link.h"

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

// Where a stripe's tiles go and how their sending is paced: the links to consider (those with
// udp enabled and not failed get every tile) and the encoding thread's pacing timer.
struct tile_route {
  const std::vector<std::shared_ptr<receiver_link>>* links = nullptr;
  Sleep_spin* timer = nullptr;
  CompressTilesPatch_fn compress = call_compress_tiles_patch;
  // The stripe's window entry (-1 none) and frame: a link whose loop sends that frame over TCP
  // gets none of its tiles.
  int entry = -1;
  int32_t frame = 0;
};

// Encodes stream 0 of a stripe into express packets once per carrier (the caller holds the
// carrier lock; tiles_sent tells later loops it is done) and sends each finished tile to every
// UDP-enabled link of the route, pacing after each by the largest pacing among them.
void send_stripe_tiles(sb& m, pixel_carrier& carrier, const tile_route& route);

// The TileEmit callback of the encoding thread: one finished express packet to every UDP-enabled
// link of the route set by send_stripe_tiles, then the paced wait. Does nothing outside it.
void udp_send_tile(unsigned char* tile, int32_t length);

// Ends the link's probe listener, waits for it and closes the link's UDP socket.
void close_udp(receiver_link& link);
