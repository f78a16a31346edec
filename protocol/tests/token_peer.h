// The two ends of a paired socket as the mini coordinator's tests and crowd benchmarks play
// them: the viewer sends a token, the sender's bridge answers with a "frame" for it.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/net.h"

namespace token_peer {

// One NUL-terminated string, each byte within ms of the last; ok false when it did not come.
inline std::string read_nul_string(int fd, bool* ok, int ms) {
  std::string s;
  *ok = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return s;
    char c;
    if (recv(fd, &c, 1, 0) != 1) return s;
    if (c == '\0') {
      *ok = true;
      return s;
    }
    s += c;
  }
}

// A call to port on this host from the address `from` of this host (loopback when 0); -1 when it
// could not be made.
inline int call_from(in_addr from, int port) {
  namespace net = zyk::platform::net;
  int fd = net::tcp_socket();
  if (fd < 0) return -1;
  const in_addr lo{htonl(INADDR_LOOPBACK)};
  if ((from.s_addr && net::bind_port(fd, 0, &from) != 0) ||
      net::connect_to(fd, from.s_addr ? from : lo, port) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The sender's side of a paired socket: one token in, one "frame" out.
inline int token_bridge(int sock) {
  bool ok;
  const std::string token = read_nul_string(sock, &ok, 5000);
  if (!ok) return 0;
  const std::string reply = "frame for " + token;
  send(sock, reply.c_str(), reply.size() + 1, MSG_NOSIGNAL);
  return 0;
}

struct Viewer_result {
  std::string token;
  std::atomic<bool> swapped{false};
};

// The viewer's side (a joinwire callback, user a Viewer_result).
inline int token_viewer(void* user, int sock) {
  auto* r = static_cast<Viewer_result*>(user);
  send(sock, r->token.c_str(), r->token.size() + 1, MSG_NOSIGNAL);
  bool ok;
  r->swapped = read_nul_string(sock, &ok, 10000) == "frame for " + r->token && ok;
  return 0;
}

}  // namespace token_peer
