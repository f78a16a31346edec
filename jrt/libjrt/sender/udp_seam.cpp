#include "jrt/libjrt/sender/udp_seam.h"

#include <netinet/tcp.h>

#include <cerrno>
#include <cstdio>

#include "platform/net.h"
#include "platform/random.h"

namespace net = zyk::platform::net;

void draw_proof_words(receiver_link& link) {
  uint32_t words[2] = {0, 0};
  while (words[0] == 0 && words[1] == 0) {
    if (!zyk::platform::random_bytes(words, sizeof words)) {
      // No CSPRNG: leave UDP unusable for this link rather than predictable.
      words[0] = words[1] = 0;
      break;
    }
  }
  link.proof_word_a = words[0];
  link.proof_word_b = words[1];
}

int bind_udp_port(receiver_link& link, int start_port) {
  const int fd = net::udp_socket();
  if (fd < 0) return 0;
  sockaddr_in local{};
  const bool have_local = net::local_address(link.tcp_socket, &local);
  for (int port = start_port == 0 ? 6666 : start_port; port <= 65535; ++port) {
    if (net::bind_port(fd, port, have_local ? &local.sin_addr : nullptr) == 0) {
      link.udp_socket = fd;
      return port;
    }
    if (errno != EADDRINUSE) break;
  }
  net::close_socket(fd);
  return 0;
}

void start_probe_listener(const std::shared_ptr<receiver_link>&) {}

bool check_network(int tcp_socket) {
  const long rtt_us = net::smoothed_rtt_us(tcp_socket);
  long rtt_ms = -1;
  if (rtt_us >= 0) {
    rtt_ms = rtt_us / 1000;
  } else {
    fprintf(stderr, "check_network error: %ld\n", long(errno));
  }
  fprintf(stderr, "RTT: %ld\n", rtt_ms);
  return rtt_ms >= 26 && rtt_ms <= 99999;
}

void send_stripe_tiles(sb&, pixel_carrier& carrier) { carrier.tiles_sent = true; }

void close_udp(receiver_link& link) {
  net::close_socket(link.udp_socket);
  link.udp_socket = -1;
}
