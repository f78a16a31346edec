// An in-process sender for tests of the viewer plug-in: a mini coordinator of its own on a free
// loopback port that admits viewers of one conference (identity strings, conference ID, key
// check), then speaks the frame transport's sender side on each connection: configuration
// header and handshake, raw stripes and frame ends. Every wait is bounded.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jrt/libjrt/wire.h"
#include "platform/net.h"
#include "protocol/bridge.h"
#include "protocol/connection.h"
#include "protocol/mini_coordinator.h"

namespace plugin_test {

namespace net = zyk::platform::net;

inline constexpr int kWaitMs = 20000;

// A stripe's pixels: pixel i of a w x h stripe of `seed` holds seed << 20 | i, rows bottom-up.
inline std::vector<uint32_t> stripe(int w, int h, uint32_t seed) {
  std::vector<uint32_t> px(size_t(w) * h);
  for (size_t i = 0; i < px.size(); ++i) px[i] = seed << 20 | uint32_t(i);
  return px;
}

class fake_sender {
 public:
  fake_sender(std::string id, std::string key) : m_id(std::move(id)), m_key(std::move(key)) {
    m_listen = net::tcp_socket();
    in_addr loopback{htonl(INADDR_LOOPBACK)};
    if (m_listen < 0 || net::bind_port(m_listen, 0, &loopback) != 0 ||
        net::listen_on(m_listen, 8) != 0) {
      return;
    }
    sockaddr_in at{};
    if (net::local_address(m_listen, &at)) m_port = ntohs(at.sin_port);
    m_acceptor = std::thread([this] { accept_loop(); });
  }
  ~fake_sender() {
    end_sessions();
    net::shutdown_socket(m_listen);
    if (m_acceptor.joinable()) m_acceptor.join();
    for (auto& t : m_admissions) t.join();
    net::close_socket(m_listen);
  }
  fake_sender(const fake_sender&) = delete;
  fake_sender& operator=(const fake_sender&) = delete;

  int port() const { return m_port; }
  // The next n joins are hung up at once, as a mini coordinator whose places are all held does.
  void hang_up_next(int n) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_hang_ups = n;
  }
  // The next n viewers that pass the key check are turned away as a sender that serves as many
  // viewers as it can does: told so in the configuration header (or, with tell false, not told:
  // the connection closes at once, as a sender that knows no such word does).
  void refuse_next(int n, bool tell = true) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_refusals = n;
    m_tell_refusal = tell;
  }
  int refused() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_refused;
  }
  int hung_up() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_hung_up;
  }
  // The single-sign-on text that names this sender.
  std::string text() const {
    return "SingleSignOn" + m_id + ":" + m_key + "%" + std::to_string(m_port);
  }

  // Waits until n viewers have joined; false when they did not in time.
  bool wait_sessions(size_t n) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::milliseconds(kWaitMs),
                              [&] { return m_sessions.size() >= n; });
  }
  size_t sessions() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_sessions.size();
  }

  // One whole frame of window: one raw w x h stripe and its frame end.
  bool frame(uint32_t window, int32_t number, int w, int h, uint32_t seed, size_t session = 0) {
    std::vector<uint8_t> bytes = frame_bytes(window, number, w, h, seed);
    return send(session, bytes.data(), bytes.size());
  }
  // Any bytes of the frame transport (a hostile sender's records).
  bool send_bytes(const std::vector<uint8_t>& bytes, size_t session = 0) {
    return send(session, bytes.data(), bytes.size());
  }
  // The viewer has closed the session's connection (checked now, without waiting).
  bool closed_by_viewer(size_t session = 0) {
    uint8_t byte;
    const int s = fd(session);
    return s < 0 || ::recv(s, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
  }
  // The first half of a frame's stripe, then the sender's stream ends: it vanished.
  bool vanish_mid_frame(uint32_t window, int32_t number, int w, int h, size_t session = 0) {
    std::vector<uint8_t> bytes = frame_bytes(window, number, w, h, 1);
    const bool sent = send(session, bytes.data(), jrt_msg_hdr::wire_size + size_t(w) * h * 2);
    ::shutdown(fd(session), SHUT_WR);
    return sent;
  }
  // Waits for the viewer to end the session's connection (it closes it once the session is
  // over); false when it did not in time.
  bool session_over(size_t session = 0) {
    const int s = fd(session);
    const int64_t deadline = net::deadline_after_ms(kWaitMs);
    uint8_t sink[4096];
    for (;;) {
      if (net::wait_ready(s, POLLIN, deadline) != 1) return false;
      const ssize_t r = ::recv(s, sink, sizeof sink, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
  }

 private:
  struct session {
    std::unique_ptr<Connection> conn;
  };

  void accept_loop() {
    for (;;) {
      const int s = net::accept_socket(m_listen);
      if (s < 0) return;
      m_admissions.emplace_back([this, s] { admit(s); });
    }
  }

  // The mini coordinator's side of the join, then the transport's opening.
  void admit(int s) {
    auto conn = std::make_unique<Connection>(s);
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (m_hang_ups > 0) {
        --m_hang_ups;
        ++m_hung_up;
        return;  // the connection closes with conn
      }
    }
    const int64_t deadline = net::deadline_after_ms(kWaitMs);
    conn->write(kMiniCoordinatorIdentity, sizeof kMiniCoordinatorIdentity);
    char identity[kMiniStringMax], id[kMiniStringMax];
    if (mini_get_string(s, identity, sizeof identity) < 1 ||
        std::strcmp(identity, kMiniReceiverIdentity) != 0 ||
        mini_get_string(s, id, sizeof id) < 1 || m_id != id ||
        !compare_keys(m_key.c_str(), KeySide::sender, *conn)) {
      return;
    }
    if (refuse(s, deadline)) return;
    const auto cfg = jrt_encoded(jrt_cfg_hdr{});
    const auto handshake = jrt_encoded(tcp_handshake{});
    uint8_t reply[RemoteseatInfo::wire_size + tcp_handshake::wire_size];
    if (!net::send_all_until(s, cfg.data(), cfg.size(), deadline) ||
        !net::send_all_until(s, handshake.data(), handshake.size(), deadline) ||
        !net::recv_exact_until(s, reply, sizeof reply, deadline)) {
      return;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_sessions.push_back(session{std::move(conn)});
    m_changed.notify_all();
  }

  // Turns the viewer away when the test asked for it; true when it did.
  bool refuse(int s, int64_t deadline) {
    bool tell = false;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (m_refusals == 0) return false;
      --m_refusals;
      ++m_refused;
      tell = m_tell_refusal;
    }
    if (tell) {
      jrt_cfg_hdr full;
      full.num_receivers = 32;
      full.reserved0 = JRT_CFG_SENDER_FULL;
      const auto bytes = jrt_encoded(full);
      net::send_all_until(s, bytes.data(), bytes.size(), deadline);
    }
    return true;  // the connection closes with conn
  }

  static std::vector<uint8_t> frame_bytes(uint32_t window, int32_t number, int w, int h,
                                          uint32_t seed) {
    jrt_msg_hdr pixels;
    pixels.type = JRT_PIXELS;
    pixels.window = int32_t(window);
    pixels.frame = number;
    pixels.w = w;
    pixels.h = h;
    pixels.length = w * h * 4;
    jrt_msg_hdr end;
    end.type = JRT_FRAME_END;
    end.window = int32_t(window);
    end.frame = number;
    end.count = 1;
    end.w = w;
    end.h = h;
    std::vector<uint8_t> bytes;
    const auto head = jrt_encoded(pixels);
    bytes.insert(bytes.end(), head.begin(), head.end());
    const auto px = stripe(w, h, seed);
    const auto* raw = reinterpret_cast<const uint8_t*>(px.data());
    bytes.insert(bytes.end(), raw, raw + px.size() * 4);
    const auto tail = jrt_encoded(end);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
  }

  int fd(size_t session) {
    std::lock_guard<std::mutex> hold(m_lock);
    return session < m_sessions.size() ? m_sessions[session].conn->get_fd() : -1;
  }
  bool send(size_t session, const void* data, size_t n) {
    const int s = fd(session);
    return s >= 0 && net::send_all_until(s, data, n, net::deadline_after_ms(kWaitMs));
  }
  // Ends every session and waits for the viewer to close its end, so that no session of this
  // sender outlives it.
  void end_sessions() {
    const size_t n = sessions();
    for (size_t i = 0; i < n; ++i) {
      ::shutdown(fd(i), SHUT_WR);
      session_over(i);
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_sessions.clear();
  }

  std::string m_id, m_key;
  int m_listen = -1;
  int m_port = 0;
  std::thread m_acceptor;
  std::vector<std::thread> m_admissions;  // the acceptor's only
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<session> m_sessions;
  int m_hang_ups = 0;
  int m_hung_up = 0;
  int m_refusals = 0;
  bool m_tell_refusal = true;
  int m_refused = 0;
};

}  // namespace plugin_test
