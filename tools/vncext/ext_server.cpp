/*
 * Serves TrackWindow requests over a Unix-domain SOCK_SEQPACKET socket. start binds and listens,
 * then a service thread in run polls a wake pipe, the listener and each accepted connection. serve
 * reads one packet per ready connection, checks it with parse_track_request, and passes a
 * well-formed one to the handler on that thread. It then answers as m_mode says, or with a zero
 * byte for anything malformed. stop wakes run through the pipe and joins the thread before closing
 * descriptors.
 */
#include "tools/vncext/ext_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net.h"

namespace {

constexpr char kRequestName[] = "TrackWindow";
// Layout: the name length (11), the name, a big-endian 32-bit count of the bytes after offset 16,
// a 64-bit window, one flag byte, and a 32-bit text length, with the text starting at 29.
constexpr size_t kHeader = 29;
// Larger than the longest request a client may send, so an oversized packet shows as such.
constexpr size_t kReadBuffer = 2048;

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

bool peer_is_us(int fd) {
  uid_t uid;
  return zyk::platform::net::peer_uid(fd, &uid) && uid == geteuid();
}

}  // namespace

bool parse_track_request(const uint8_t* data, size_t length, track_request* out) {
  if (length < kHeader + 1 || data[0] != sizeof kRequestName - 1) return false;
  if (std::memcmp(data + 1, kRequestName, sizeof kRequestName - 1) != 0) return false;
  const uint32_t rest = be32(data + 12);
  const uint32_t n = be32(data + 25);
  // For the text "ab", the packet is 29 + 3 = 32 bytes, so rest must be 16, n must be 3, and byte
  // 31 the closing NUL.
  if (rest != length - 16 || n != length - kHeader || data[length - 1] != 0) return false;
  out->window = int64_t(be64(data + 16));
  out->flag = data[24];
  // assign stops at the first NUL, so a text with an embedded NUL arrives shortened.
  out->text.assign(reinterpret_cast<const char*>(data + kHeader));  // up to the first NUL
  return true;
}

ext_server::ext_server(answer_mode mode, handler on_request)
    : m_mode(mode), m_handler(std::move(on_request)) {}

ext_server::~ext_server() { stop(); }

bool ext_server::start(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path needs room for the NUL, and a server that already listens is not started again.
  if (path.size() >= sizeof address.sun_path || m_listener >= 0) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  m_listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (m_listener < 0) return false;
  unlink(path.c_str());
  if (bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(m_listener, 16) != 0 || pipe2(m_wake, O_CLOEXEC) != 0) {
    close(m_listener);
    m_listener = -1;
    return false;
  }
  m_path = path;
  m_thread = std::thread([this] { run(); });
  return true;
}

void ext_server::stop() {
  if (!m_thread.joinable()) return;
  const char stop_byte = 1;
  (void)!write(m_wake[1], &stop_byte, 1);
  m_thread.join();
  close(m_listener);
  close(m_wake[0]);
  close(m_wake[1]);
  m_listener = m_wake[0] = m_wake[1] = -1;
  unlink(m_path.c_str());
}

void ext_server::run() {
  std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0 && peer_is_us(fd)) {
        ++m_connections;
        // The new entry's revents is 0, so it is first read after the next poll.
        fds.push_back({fd, POLLIN, 0});
      } else if (fd >= 0) {
        close(fd);  // another user's process: not served
      }
    }
    for (size_t i = 2; i < fds.size();) {
      bool keep = true;
      // Hang-ups and errors also set revents; serve then reads 0 or fails and clears keep.
      if (fds[i].revents) serve(fds[i].fd, &keep);
      if (keep) {
        ++i;
      } else {
        close(fds[i].fd);
        // i stays put, so the entry that moved into this slot is looked at next.
        fds.erase(fds.begin() + long(i));
      }
    }
  }
  for (size_t i = 2; i < fds.size(); ++i) close(fds[i].fd);
}

void ext_server::serve(int fd, bool* keep) {
  uint8_t packet[kReadBuffer];
  iovec io{packet, sizeof packet};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  // With MSG_DONTWAIT, a wake with nothing to read returns at once instead of blocking every other
  // connection.
  const ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) {
    *keep = false;
    return;
  }
  track_request request;
  const bool valid =
      !(message.msg_flags & MSG_TRUNC) && parse_track_request(packet, size_t(got), &request);
  if (valid) {
    ++m_requests;
    if (m_handler) m_handler(request);
  }
  const answer_mode mode = valid ? m_mode : answer_mode::refuse;
  static const uint8_t kTracked[] = {1, 1};
  static const uint8_t kRefused[] = {0};
  switch (mode) {
    case answer_mode::track:
      zyk::platform::net::send_some(fd, kTracked, 1);
      break;
    case answer_mode::refuse:
      zyk::platform::net::send_some(fd, kRefused, 1);
      break;
    case answer_mode::two_bytes:
      zyk::platform::net::send_some(fd, kTracked, 2);
      break;
    case answer_mode::silent:
      break;
    case answer_mode::hang_up:
      *keep = false;
      break;
  }
}
