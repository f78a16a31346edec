// A raw scripted peer for coordinator conversations: NUL-terminated messages over a loopback TCP
// socket, every wait bounded. Header-only so the protocol and coordinator tests share it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace coord_test {

// Bounds a wait for something that must happen (a reply, a closed connection, a program
// listening): past what a loaded machine needs, so only a hang reaches it. Checks that nothing
// happens name their own windows.
constexpr int kWaitMs = 120000;

inline int now_ms() {
  using namespace std::chrono;
  return static_cast<int>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// A port that was free a moment ago (bound to port 0, then released).
inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A listening socket on a free loopback port.
inline int listen_any(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A listener on port (any address) with a sender's options, -1 when the port cannot be had: what
// a sender's servicer, or another program, keeps on a data port.
inline int listen_on_port(int port, int backlog = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline int connect_loopback(int port, in_addr_t addr = htonl(INADDR_LOOPBACK)) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = addr;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class Peer {
 public:
  Peer() = default;
  explicit Peer(int fd) : m_fd(fd) {}
  static Peer connect_to(int port, in_addr_t addr = htonl(INADDR_LOOPBACK)) {
    return Peer(connect_loopback(port, addr));
  }
  Peer(Peer&& o) noexcept : m_fd(o.m_fd), m_buffer(std::move(o.m_buffer)) { o.m_fd = -1; }
  Peer& operator=(Peer&& o) noexcept {
    std::swap(m_fd, o.m_fd);
    std::swap(m_buffer, o.m_buffer);
    return *this;
  }
  ~Peer() { close(); }

  bool ok() const { return m_fd >= 0; }
  int fd() const { return m_fd; }
  void close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

  // The message and its NUL.
  void send(std::string_view message) {
    std::string bytes(message);
    bytes.push_back('\0');
    send_raw(bytes);
  }
  void send_raw(std::string_view bytes) {
    size_t done = 0;
    while (m_fd >= 0 && done < bytes.size()) {
      ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // The next message without its NUL; nullopt on time-out or when the connection ended.
  std::optional<std::string> next(int timeout_ms = kWaitMs) {
    const int deadline = now_ms() + timeout_ms;
    while (true) {
      size_t nul = m_buffer.find('\0');
      if (nul != std::string::npos) {
        std::string message = m_buffer.substr(0, nul);
        m_buffer.erase(0, nul + 1);
        return message;
      }
      if (!fill(deadline - now_ms())) return std::nullopt;
    }
  }

  // True when nothing arrives for ms (and the connection did not end with bytes pending).
  bool silent_for(int ms) {
    if (m_buffer.find('\0') != std::string::npos) return false;
    return !next(ms).has_value();
  }

  // True when the other end closes the connection within ms; messages before the end are read
  // into *seen when given.
  bool closed_within(int ms, std::vector<std::string>* seen = nullptr) {
    const int deadline = now_ms() + ms;
    while (now_ms() < deadline) {
      size_t nul = m_buffer.find('\0');
      if (nul != std::string::npos) {
        if (seen) seen->push_back(m_buffer.substr(0, nul));
        m_buffer.erase(0, nul + 1);
        continue;
      }
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, deadline - now_ms()) <= 0) return false;
      char chunk[4096];
      ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
      if (n <= 0) return true;
      m_buffer.append(chunk, static_cast<size_t>(n));
    }
    return false;
  }

 private:
  bool fill(int timeout_ms) {
    if (m_fd < 0 || timeout_ms <= 0) return false;
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char chunk[4096];
    ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    m_buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int m_fd = -1;
  std::string m_buffer;
};

// The second word of a message (the cookie token without its blank), "" when there is none.
inline std::string word(const std::string& message, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    start = message.find(' ', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  size_t end = message.find(' ', start);
  return message.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A caller's side of the handshake, scripted byte by byte; false when the coordinator did not
// greet with "HBQ Coordinator 1.2".
inline bool handshake_sender(Peer& peer, const std::string& conf_id) {
  if (peer.next() != "HBQ Coordinator 1.2") return false;
  peer.send("HBQ Caller is Sender");
  peer.send("HBQ Sender 1.2");
  peer.send("From Sender join " + conf_id);
  return true;
}

inline bool handshake_viewer(Peer& peer, const std::string& conf_id, const std::string& nick) {
  if (peer.next() != "HBQ Coordinator 1.2") return false;
  peer.send("HBQ Caller is Remoteseat");
  peer.send("HBQ Remoteseat 1.2");
  peer.send("From Remoteseat name " + nick);
  peer.send("From Remoteseat join " + conf_id);
  return true;
}

}  // namespace coord_test
