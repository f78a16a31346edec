// A keyless caller that floods the coordinator: it joins as the sender of a conference of its own
// (or as a viewer), then streams short keyword messages with guessed cookies as fast as the
// coordinator takes them, and joins again at once whenever it is hung up on. Shared by the flood
// test and the flood benchmark.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "protocol/tests/coord_peer.h"

namespace coord_test {

struct Flood_kind {
  const char* name;
  bool as_sender;       // joins as a sender (from loopback), else as a viewer
  const char* keyword;  // with its blank
  bool with_port;       // a port text after the cookie
};

inline std::ostream& operator<<(std::ostream& os, const Flood_kind& k) { return os << k.name; }

// The messages a sender or a viewer may send the coordinator, and one no keyword matches.
inline const Flood_kind kFloodKinds[] = {
    {"approve", true, "Approve ", false},       {"listening", true, "Listening ", true},
    {"port_in_use", true, "Port_In_Use ", true}, {"sender_happy", true, "Sender Happy ", true},
    {"connect", false, "Connect ", true},       {"connected", false, "Connected ", true},
};
inline const Flood_kind kNoKeyword = {"no_keyword", true, "Hello ", true};

class Flooder {
 public:
  Flooder(int coord_port, const Flood_kind& kind, std::string conf)
      : m_port(coord_port), m_kind(kind), m_conf(std::move(conf)), m_thread([this] { run(); }) {}
  ~Flooder() { stop(); }
  Flooder(const Flooder&) = delete;
  Flooder& operator=(const Flooder&) = delete;

  void stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  // Messages this end's socket took whole so far (the coordinator may never read the last ones).
  uint64_t sent() const { return m_sent; }
  // Connections that finished their handshake; every one after the first followed a hang-up.
  int joins() const { return m_joins; }
  // The greatest number of messages one connection got written before it ended.
  uint64_t most_on_one_connection() const { return m_most; }
  const Flood_kind& kind() const { return m_kind; }

 private:
  // Our end's bound on one wait, so stop() is noticed.
  static constexpr int kPollMs = 100;
  // Messages per write: many short messages, as the reader sees them under a flood.
  static constexpr int kBatch = 128;

  std::string batch(std::mt19937& rng) const {
    std::string bytes;
    char text[64];
    for (int i = 0; i < kBatch; ++i) {
      if (m_kind.with_port) {
        std::snprintf(text, sizeof text, "%s%08X %u", m_kind.keyword, static_cast<unsigned>(rng()),
                      1024 + static_cast<unsigned>(rng() % 60000));
      } else {
        std::snprintf(text, sizeof text, "%s%08X ", m_kind.keyword, static_cast<unsigned>(rng()));
      }
      bytes.append(text);
      bytes.push_back('\0');
    }
    return bytes;
  }

  bool join(Peer& peer, int n) {
    peer = Peer::connect_to(m_port);
    if (!peer.ok()) return false;
    const std::string conf = m_conf + "-" + std::to_string(n);
    return m_kind.as_sender ? handshake_sender(peer, conf) : handshake_viewer(peer, conf, "flood");
  }

  // Writes bytes; false when the connection ended (or stop() was called).
  bool write_all(Peer& peer, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      if (m_stop) return false;
      pollfd p{peer.fd(), POLLOUT, 0};
      if (poll(&p, 1, kPollMs) < 0) return false;
      if (p.revents & (POLLERR | POLLHUP)) return false;
      if (!(p.revents & POLLOUT)) continue;
      ssize_t n = ::send(peer.fd(), bytes.data() + done, bytes.size() - done,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void run() {
    std::mt19937 rng(std::random_device{}());
    for (int n = 0; !m_stop; ++n) {
      Peer peer;
      if (!join(peer, n)) {
        if (!m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      ++m_joins;
      uint64_t on_this = 0;
      while (!m_stop && write_all(peer, batch(rng))) {
        on_this += kBatch;
        m_sent += kBatch;
      }
      if (on_this > m_most) m_most = on_this;
    }
  }

  const int m_port;
  const Flood_kind m_kind;
  const std::string m_conf;
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_sent{0};
  std::atomic<int> m_joins{0};
  std::atomic<uint64_t> m_most{0};
  std::thread m_thread;  // last: starts once the members above are set
};

}  // namespace coord_test
