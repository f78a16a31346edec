// The receiver's UDP side for the sender's UDP tests: a loopback UDP socket, probes, and a
// receiver joined over TCP whose sender-side link is admitted.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "jrt/libjrt/sender/tests/sender_fixture.h"

namespace sender_test {

using jrt_test::test_receiver;

// A UDP socket of the test on a loopback address, port chosen by the kernel.
class udp_peer {
 public:
  explicit udp_peer(const char* address = "127.0.0.1") {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    bound = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof local;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &len);
  }
  ~udp_peer() {
    if (m_fd >= 0) close(m_fd);
  }
  udp_peer(const udp_peer&) = delete;
  udp_peer& operator=(const udp_peer&) = delete;

  bool send_to_sender(const std::vector<uint8_t>& bytes, uint32_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    return sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == ssize_t(bytes.size());
  }
  // One datagram within timeout_ms; empty when none came.
  std::vector<uint8_t> receive(int timeout_ms = jrt_test::kDefaultTimeoutMs) const {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return {};
    std::vector<uint8_t> d(2048);
    const ssize_t n = recv(m_fd, d.data(), d.size(), 0);
    d.resize(n > 0 ? size_t(n) : 0);
    return d;
  }

  bool bound = false;
  sockaddr_in local{};

 private:
  int m_fd = -1;
};

inline std::vector<uint8_t> probe(uint32_t a, uint32_t b) {
  jrt_udp_probe p;
  p.probe_word_a = a;
  p.probe_word_b = b;
  const auto bytes = jrt_encoded(p);
  return {bytes.begin(), bytes.end()};
}

// A receiver joined over TCP, its sender-side link admitted, with the words it was given.
struct joined_receiver {
  std::unique_ptr<test_receiver> tcp;
  jrt_cfg_hdr config{};
  std::shared_ptr<receiver_link> link;
};

inline joined_receiver join_one(harness& h) {
  joined_receiver r;
  const size_t before = h.sender().active_receivers()->size();
  r.tcp = std::make_unique<test_receiver>(h.pair());
  if (!r.tcp->join(JRT_RECEIVER_FLAGS, &r.config)) return r;
  zyk::test::eventually(
      [&] {
        h.sender().admit_receivers();
        return h.sender().active_receivers()->size() > before;
      },
      jrt_test::kDefaultTimeoutMs);
  const auto table = h.sender().active_receivers();
  if (table->size() > before) r.link = table->back();
  return r;
}

// Enables UDP for r through a valid probe from peer and reads the sender's reliable ack.
inline bool enable_udp(joined_receiver& r, const udp_peer& peer) {
  if (!peer.send_to_sender(probe(r.config.probe_word_a, r.config.probe_word_b),
                           r.config.udp_port)) {
    return false;
  }
  test_receiver::message m;
  return r.tcp->read_until(JRT_RELIABLE_ACK, m) && m.header.length == 0 &&
         r.link->udp_enabled.load();
}

// A capture's settings with UDP active, show-partial on.
inline settings_snapshot udp_snapshot() {
  settings_snapshot snap;
  snap.udp_active = 1;
  snap.udp_quality = 90;
  snap.udp_show_partial = 1;
  return snap;
}

}  // namespace sender_test
