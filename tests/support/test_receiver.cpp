/*
 * Implements the loopback peers: loopback_pair makes a connected TCP pair, test_receiver drives
 * the receiver's side of the transport one call at a time, and auto_receiver runs the same join
 * and message loop on its own thread. Each read in test_receiver takes its timeout from the moment
 * the call starts. The worker thread writes stats under m_lock and snapshot copies them out under
 * the same lock. stop() shuts the socket down so the worker's blocked read returns, joins the
 * thread, and only then closes the descriptor.
 */
#include "tests/support/test_receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tests/support/eventually.h"

namespace jrt_test {

namespace {

// Moves the descriptor to the lowest free number of 3 or above, marked close-on-exec, and closes
// the original, so these sockets never take 0, 1 or 2. A negative input passes through unchanged,
// and a failed dup gives -1.
int high_fd(int fd) {
  if (fd < 0) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// An auto_receiver waits this long for the next message; stop() ends the wait at once.
constexpr int kAutoReceiverWaitMs = 60000;

}  // namespace

socket_pair loopback_pair() {
  socket_pair pair;
  int listener = high_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  // The port is left at 0 so bind picks a free one, and getsockname writes that port back into
  // addr for the connect below.
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    close_fd(listener);
    return pair;
  }
  pair.receiver = high_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (pair.receiver >= 0 &&
      connect(pair.receiver, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // With a backlog of 1 the connect completes before accept, so one thread can run both ends in
    // sequence.
    pair.sender = high_fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  }
  // Either both ends come back open or both are -1.
  if (pair.sender < 0) close_fd(pair.receiver);
  const int one = 1;
  if (pair.sender >= 0) {
    // TCP_NODELAY stops small messages from being held back and merged.
    setsockopt(pair.sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(pair.receiver, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // The listener is no longer needed once the connection is accepted; the accepted sockets stay
  // open.
  close_fd(listener);
  return pair;
}

void close_fd(int& fd) {
  // A negative descriptor is a no-op, so closing twice is harmless.
  if (fd < 0) return;
  shutdown(fd, SHUT_RDWR);
  ::close(fd);
  fd = -1;
}

// ---- test_receiver ------------------------------------------------------------------------------

test_receiver::test_receiver(int socket, int timeout_ms) : m_fd(socket), m_timeout_ms(timeout_ms) {}

test_receiver::~test_receiver() { close(); }

void test_receiver::close() { close_fd(m_fd); }

bool test_receiver::read_exact(void* buffer, size_t length) {
  auto* p = static_cast<uint8_t*>(buffer);
  // One deadline covers the whole read, not each chunk. With 5000 ms, three partial recvs share
  // those 5000 ms. A timeout, a poll error or a peer close (recv 0) returns false, and any bytes
  // already read are lost.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeout_ms);
  while (length > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{m_fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, int(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = recv(m_fd, p, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= size_t(n);
  }
  return true;
}

bool test_receiver::send_bytes(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. This loop has
    // no deadline.
    const ssize_t n = send(m_fd, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= size_t(n);
  }
  return true;
}

bool test_receiver::read_config(jrt_cfg_hdr* out) {
  jrt_bytes<jrt_cfg_hdr> bytes;
  if (!read_exact(bytes.data(), bytes.size())) return false;
  jrt_cfg_hdr cfg;
  jrt_decode(bytes, cfg);
  // The header is decoded into a local, so out may be null.
  if (out) *out = cfg;
  return true;
}

bool test_receiver::send_info(const RemoteseatInfo& info) {
  const auto bytes = jrt_encoded(info);
  return send_bytes(bytes.data(), bytes.size());
}

bool test_receiver::echo_handshake(uint32_t* word) {
  uint8_t bytes[tcp_handshake::wire_size];
  if (!read_exact(bytes, sizeof bytes)) return false;
  if (word) {
    tcp_handshake hs;
    jrt_decode(bytes, hs);
    *word = hs.word;
  }
  // The received bytes are echoed as they are, not re-encoded.
  return send_bytes(bytes, sizeof bytes);
}

bool test_receiver::join(uint32_t flags1, jrt_cfg_hdr* config) {
  RemoteseatInfo info;
  info.flags1 = flags1;
  return read_config(config) && send_info(info) && echo_handshake();
}

bool test_receiver::read_message(message& m) {
  jrt_bytes<jrt_msg_hdr> bytes;
  if (!read_exact(bytes.data(), bytes.size())) return false;
  jrt_decode(bytes, m.header);
  // The length is checked before the resize, which bounds the allocation. The header is already
  // consumed when this fails.
  if (m.header.length < 0 || m.header.length > JRT_MAX_PAYLOAD) return false;
  m.payload.resize(size_t(m.header.length));
  return m.payload.empty() || read_exact(m.payload.data(), m.payload.size());
}

bool test_receiver::read_until(int32_t type, message& m, std::vector<message>* skipped) {
  for (;;) {
    if (!read_message(m)) return false;
    if (m.header.type == type) return true;
    // Only the messages before the match are copied; the matching one stays in m.
    if (skipped) skipped->push_back(m);
  }
}

bool test_receiver::send_ack(int32_t frame, uint8_t percent) {
  ack_msg ack;
  ack.percent = percent;
  ack.socket = uint32_t(m_fd);
  ack.frame = frame;
  // The wire value wraps at 16 bits while the counter keeps counting: after 65535 the next is 0.
  ack.seq = m_ack_seq++ & 0xFFFF;
  const auto bytes = jrt_encoded(ack);
  return send_bytes(bytes.data(), bytes.size());
}

bool test_receiver::sees_end_of_stream() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeout_ms);
  uint8_t sink[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{m_fd, POLLIN, 0};
    // Polls in 50 ms slices until the deadline and throws data away. A close or a hard error
    // counts as the end; data that keeps coming until the deadline gives false.
    if (poll(&pfd, 1, 50) <= 0) continue;
    const ssize_t n = recv(m_fd, sink, sizeof sink, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
  return false;
}

// ---- auto_receiver ------------------------------------------------------------------------------

auto_receiver::auto_receiver(int socket, uint32_t flags1, int ack_delay_ms)
    : m_peer(socket, kAutoReceiverWaitMs) {
  // The thread starts last, after every member it uses has been constructed.
  m_thread = std::thread([this, flags1, ack_delay_ms] { run(flags1, ack_delay_ms); });
}

auto_receiver::~auto_receiver() { stop(); }

void auto_receiver::run(uint32_t flags1, int ack_delay_ms) {
  // The message loop runs even when the join fails.
  if (m_peer.join(flags1)) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stats.joined = true;
  }
  test_receiver::message m;
  while (!m_stopping.load() && m_peer.read_message(m)) {
    if (m.header.type == JRT_ACK) {
      if (ack_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ack_delay_ms));
      // The ack is answered (after the delay) before the message is counted; a failed send ends
      // the loop.
      if (!m_peer.send_ack(m.header.frame)) break;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_stats.by_type[m.header.type];
    m_stats.payload_bytes += m.header.length;
    m_stats.last_frame = m.header.frame;
    if (jrt_is_pixel_type(m.header.type)) {
      m_stats.codec_words[m.header.type].insert(m.header.codec_param);
    }
  }
  std::lock_guard<std::mutex> hold(m_lock);
  // ended is set on every exit from the loop.
  m_stats.ended = true;
}

auto_receiver::stats auto_receiver::snapshot() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_stats;
}

bool auto_receiver::wait_for(const std::function<bool(const stats&)>& done, int timeout_ms) {
  return zyk::test::eventually([&] { return done(snapshot()); }, timeout_ms);
}

void auto_receiver::stop() {
  // A second call, or the destructor after stop(), returns here.
  if (!m_thread.joinable()) return;
  m_stopping.store(true);
  shutdown(m_peer.fd(), SHUT_RDWR);  // wakes the reader; the descriptor closes with m_peer
  m_thread.join();
  // The close comes after the join, so the thread never uses a closed descriptor number.
  m_peer.close();
}

}  // namespace jrt_test
