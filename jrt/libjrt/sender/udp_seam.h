// The sender's UDP path as far as the TCP path reaches it: the per-link proof words and UDP
// socket (their port and words travel in the link's jrt_cfg_hdr) and the round-trip test of
// automatic UDP mode. There is no probe listener and no tile sending, so no link ever has
// udp_enabled set and every frame goes by TCP.
#pragma once

#include <memory>

#include "jrt/libjrt/sender/receiver_link.h"

// Two random proof words from the kernel's CSPRNG, never both 0.
void draw_proof_words(receiver_link& link);

// Binds the link's UDP socket on the local address of its TCP socket, at the first free port
// from start_port (0 means 6666). Returns the port, 0 when no socket could be bound.
int bind_udp_port(receiver_link& link, int start_port);

// Would start the link's probe listener; there is none, so it does nothing.
void start_probe_listener(const std::shared_ptr<receiver_link>& link);

// Whether the link's round-trip time suits UDP (26 to 99999 ms), from the kernel's smoothed RTT
// of the TCP connection.
bool check_network(int tcp_socket);

// Sends a stream-0 stripe as express packets to every UDP-enabled receiver, once per stripe
// (carrier locked by the caller). Unreachable: no link ever has udp_enabled.
void send_stripe_tiles(sb& m, pixel_carrier& carrier);

// Closes the link's UDP socket (ending its probe listener).
void close_udp(receiver_link& link);
