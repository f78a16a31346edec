/*
 * Implements the socket layer over the BSD socket calls, keeping descriptors close-on-exec and at
 * 3 or above, and adding MSG_NOSIGNAL to sends. Socket creation and accept pass a low descriptor
 * through move_high. The deadline functions share wait_ready, which polls against an absolute
 * monotonic time from deadline_after_ms, then make one non-blocking send or recv per readiness.
 * Other helpers set TCP options, read the peer's identity through SO_PEERCRED or netlink socket
 * diagnostics, and size the send buffer against the kernel's limit.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"

namespace zyk::platform::net {

int startup() { return 0; }
void cleanup() {}

int move_high(int fd) {
  if (fd < 0) return -1;
  // F_DUPFD_CLOEXEC takes the lowest free descriptor at 3 or above. errno is saved across close so
  // that a failed dup still reports its own error.
  int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  close(fd);
  errno = saved;
  return high;
}

static int new_socket(int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Descriptors 0 to 2 belong to the standard streams, and 0 means "no socket", so a low
  // descriptor is moved.
  return fd >= 3 ? fd : move_high(fd);
}

int tcp_socket() { return new_socket(SOCK_STREAM); }
int udp_socket() { return new_socket(SOCK_DGRAM); }

int bind_port(int fd, int port, const in_addr* addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Only the low 16 bits of port are kept, so 70000 would bind 4464.
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = addr ? addr->s_addr : htonl(INADDR_ANY);
  return bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

int listen_on(int fd, int backlog) { return listen(fd, backlog); }

int accept_socket(int listen_fd, sockaddr_in* peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int fd;
  do {
    // Retried on EINTR so that a signal does not drop a pending connection. peer is written only
    // on success.
    fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (peer) *peer = sa;
  return fd >= 3 ? fd : move_high(fd);
}

int connect_to(int fd, in_addr addr, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr = addr;
  return connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

bool resolve_ipv4(const char* host, in_addr* out) {
  if (!host || !out) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Only the first IPv4 address is used, and the list is freed right after it is copied.
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
  *out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

int service_port(const char* name, const char* protocol) {
  servent entry;
  servent* found = nullptr;
  char buffer[1024];
  // The reentrant lookup uses a 1024-byte stack buffer. An error or a missing entry both give 0.
  if (getservbyname_r(name, protocol, &entry, buffer, sizeof buffer, &found) != 0 || !found) {
    return 0;
  }
  // s_port holds a network-order 16-bit value in an int, so it is narrowed before ntohs.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

ssize_t send_some(int fd, const void* data, size_t length, int flags) {
  return send(fd, data, length, flags | MSG_NOSIGNAL);
}

ssize_t send_to(int fd, const void* data, size_t length, const sockaddr_in& to, int flags) {
  return sendto(fd, data, length, flags | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                sizeof to);
}

size_t send_all(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  size_t sent = 0;
  while (sent < length) {
    ssize_t n = send(fd, p + sent, length - sent, MSG_NOSIGNAL);
    // EINTR retries. A failed or zero-byte send ends the loop, and the short count is then the
    // caller's only sign of failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

ssize_t recv_some(int fd, void* buffer, size_t capacity, int flags) {
  ssize_t n;
  do {
    n = recv(fd, buffer, capacity, flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

int get_int_option(int fd, int level, int option) {
  int value = 0;
  socklen_t len = sizeof value;
  if (getsockopt(fd, level, option, &value, &len) != 0) return -1;
  return value;
}

int set_int_option(int fd, int level, int option, int value) {
  return setsockopt(fd, level, option, &value, sizeof value);
}

int set_linger(int fd, bool on, int seconds) {
  linger l{};
  l.l_onoff = on ? 1 : 0;
  l.l_linger = seconds;
  return setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void shutdown_socket(int fd) {
  // Descriptors are moved to 3 or above, so 0 never names a socket and it and negatives are
  // ignored. errno is saved so that cleanup keeps the caller's error.
  if (fd <= 0) return;
  int saved = errno;
  shutdown(fd, SHUT_RDWR);
  errno = saved;
}

void close_socket(int fd) {
  if (fd <= 0) return;
  int saved = errno;
  // shutdown wakes threads blocked in recv or poll on fd before close releases the number for
  // reuse.
  shutdown(fd, SHUT_RDWR);
  close(fd);
  errno = saved;
}

int64_t deadline_after_ms(int64_t ms) {
  // Example: ms = 250 adds 250 × 1,000,000 = 250,000,000 ns to the present tick.
  return monotonic_ticks() + ms * (kTicksPerSecond / 1000);
}

int wait_ready(int fd, short events, int64_t deadline_ns) {
  for (;;) {
    int timeout_ms = -1;
    // A deadline of 0 means no limit, so poll gets -1 and waits without end.
    if (deadline_ns) {
      const int64_t left_ns = deadline_ns - monotonic_ticks();
      if (left_ns <= 0) return 0;
      // Rounded up, so a wait never ends just before its deadline and spins.
      const int64_t left_ms = (left_ns + 999999) / 1000000;
      // The wait is clamped to INT_MAX ms, about 24.8 days. A farther deadline is reached over
      // later rounds of the loop.
      timeout_ms = left_ms > 0x7fffffff ? 0x7fffffff : int(left_ms);
    }
    pollfd p{fd, events, 0};
    const int ready = poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) {
      // poll may return slightly before the deadline by this clock. The wait then resumes instead
      // of reporting a time-out.
      if (deadline_ns && monotonic_ticks() < deadline_ns) continue;
      return 0;
    }
    return 1;
  }
}

bool recv_exact_until(int fd, void* buffer, size_t length, int64_t deadline_ns) {
  char* p = static_cast<char*>(buffer);
  size_t got = 0;
  while (got < length) {
    const int ready = wait_ready(fd, POLLIN, deadline_ns);
    if (ready <= 0) {
      // A time-out is reported as ETIMEDOUT. On an error, wait_ready's errno stands.
      if (ready == 0) errno = ETIMEDOUT;
      return false;
    }
    // MSG_DONTWAIT stops readiness that has since vanished from blocking past the deadline. length
    // - got bounds the read, so no byte of the next message is taken.
    const ssize_t n = recv(fd, p + got, length - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // 0 means the stream ended before length bytes arrived, and errno is left unchanged in that
    // case.
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

bool send_all_until(int fd, const void* data, size_t length, int64_t deadline_ns) {
  const char* p = static_cast<const char*>(data);
  size_t sent = 0;
  while (sent < length) {
    const int ready = wait_ready(fd, POLLOUT, deadline_ns);
    if (ready <= 0) {
      if (ready == 0) errno = ETIMEDOUT;
      return false;
    }
    const ssize_t n = send(fd, p + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A full buffer after readiness loops back to wait again. A zero or failed send ends the
    // transfer with whatever was sent already gone.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

int set_keepalive(int fd, int idle_s, int interval_s, int count, int user_timeout_ms) {
  // Options are set in order, and the first failure stops the rest with -1. TCP_USER_TIMEOUT's own
  // result is returned as is.
  if (set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1) != 0) return -1;
  if (set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle_s) != 0) return -1;
  if (set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval_s) != 0) return -1;
  if (set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, count) != 0) return -1;
  return set_int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, user_timeout_ms);
}

int set_nodelay(int fd) { return set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1); }

int connect_local_seqpacket(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = strlen(path);
  // sun_path must hold the text and its NUL, so a path of exactly sizeof sun_path characters is
  // refused.
  if (length >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path, length + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // When move_high fails it has already closed the original descriptor.
  if (fd < 3 && (fd = move_high(fd)) < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool peer_uid(int fd, uid_t* out) {
  ucred cred{};
  socklen_t length = sizeof cred;
  // A short reply length counts as failure, so a partial ucred is never used.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
    return false;
  }
  *out = cred.uid;
  return true;
}

long smoothed_rtt_us(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
  return long(info.tcpi_rtt);
}

bool local_address(int fd, sockaddr_in* out) {
  socklen_t len = sizeof *out;
  // The length check rejects an address whose size does not match sockaddr_in.
  return getsockname(fd, reinterpret_cast<sockaddr*>(out), &len) == 0 && len == sizeof *out;
}

bool peer_address(int fd, sockaddr_in* out) {
  socklen_t len = sizeof *out;
  return getpeername(fd, reinterpret_cast<sockaddr*>(out), &len) == 0 && len == sizeof *out;
}

bool local_peer_user(int fd, uint32_t* user) {
  sockaddr_in self{}, peer{};
  if (!local_address(fd, &self) || !peer_address(fd, &peer)) return false;
  if (self.sin_family != AF_INET || peer.sin_family != AF_INET) return false;
  const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return false;
  timeval limit{1, 0};  // the kernel answers at once; this only bounds a surprise
  setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  // All TCP states are requested, so the peer's socket matches whatever state it is in.
  ask.request.idiag_states = ~0u;
  // The peer's socket: its own end is our peer's address, its far end ours.
  ask.request.id.idiag_sport = peer.sin_port;
  ask.request.id.idiag_dport = self.sin_port;
  ask.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  ask.request.id.idiag_dst[0] = self.sin_addr.s_addr;
  // With no cookie, the kernel matches the socket by its addresses and ports alone.
  ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  // The zeroed sockaddr_nl, port 0, addresses the kernel.
  if (sendto(diag, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      ssize_t(sizeof ask)) {
    alignas(nlmsghdr) char answer[1024];
    const ssize_t n = recv(diag, answer, sizeof answer, 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    // Only the first message is examined. It must be well formed, be a diagnostics answer rather
    // than an error message, and be long enough for inet_diag_msg; otherwise found stays false.
    if (n > 0 && NLMSG_OK(header, size_t(n)) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      *user = static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
      found = true;
    }
  }
  close(diag);
  return found;
}

// ---- Gathered writes (frame sender) ----

ssize_t send_gathered(int fd, const iovec* parts, size_t count, int flags) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(parts);
  msg.msg_iovlen = count;
  return sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
}

// ---- Datagram relays ----

ssize_t recv_from(int fd, void* buffer, size_t capacity, sockaddr_in* from, int flags) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t n;
  do {
    n = recvfrom(fd, buffer, capacity, flags, reinterpret_cast<sockaddr*>(&sa), &len);
  } while (n < 0 && errno == EINTR);
  // from is filled only when a datagram, even an empty one, was received.
  if (n >= 0 && from) *from = sa;
  return n;
}

int set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  // The current status flags are read first so that only O_NONBLOCK is added.
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// ---- Send buffer ----

namespace {

long kernel_wmem_max() {
  // The "e" mode opens with close-on-exec. An unreadable file or text gives -1, which makes
  // ensure_send_buffer leave the buffer alone.
  FILE* f = fopen("/proc/sys/net/core/wmem_max", "re");
  if (!f) return -1;
  long value = -1;
  if (fscanf(f, "%ld", &value) != 1) value = -1;
  fclose(f);
  return value;
}

}  // namespace

int ensure_send_buffer(int fd, int bytes) {
  const int now = get_int_option(fd, SOL_SOCKET, SO_SNDBUF);
  if (now < 0) return -1;
  // The kernel reports twice the size asked for (its bookkeeping share).
  if (now >= 2L * bytes || kernel_wmem_max() < bytes) return now;
  if (set_int_option(fd, SOL_SOCKET, SO_SNDBUF, bytes) != 0) return -1;
  // The size is read back, so the caller sees the doubled figure the kernel keeps.
  return get_int_option(fd, SOL_SOCKET, SO_SNDBUF);
}

}  // namespace zyk::platform::net
