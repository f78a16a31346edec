// Connection and Timespec. Every trace is verbose only; the one message written always is the
// unresolvable host.
#include "protocol/connection.h"

#include <netinet/tcp.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "common/log.h"
#include "common/zyk_common.h"
#include "platform/net.h"

static const zyk::log vlog("protocol.connection");

namespace net = zyk::platform::net;

namespace {

// Buffer size that accept's -1 stands for.
constexpr int kDefaultAcceptBuffer = 1048576;
// A bind that fails is tried again at once, this many attempts in all.
constexpr int kBindAttempts = 5;

int buffer_size(int fd, int option) { return net::get_int_option(fd, SOL_SOCKET, option); }

// Sets both socket buffers to size (0 leaves them to the kernel), tracing them before and after.
// send_name is how the first trace names the send buffer.
void apply_buffer_sizes(int fd, int size, const char* send_name) {
  vlog.trace("socket %s was %d\n", send_name, buffer_size(fd, SO_SNDBUF));
  vlog.trace("socket SO_RCVBUF was %d\n", buffer_size(fd, SO_RCVBUF));
  if (size != 0) {
    vlog.trace("trying SO_SNDBUF and SO_RCVBUF %d\n", size);
    net::set_int_option(fd, SOL_SOCKET, SO_SNDBUF, size);
    net::set_int_option(fd, SOL_SOCKET, SO_RCVBUF, size);
  }
  vlog.trace("socket SO_SNDBUF now %d\n", buffer_size(fd, SO_SNDBUF));
  vlog.trace("socket SO_RCVBUF now %d\n", buffer_size(fd, SO_RCVBUF));
}

}  // namespace

Connection::Connection() = default;

Connection::Connection(int connected_socket) : m_fd(connected_socket) {}

Connection::~Connection() {
  Close();
  close_listener();
}

int Connection::connect(int port, const char* host, int size) {
  in_addr address{};
  if (!host || !net::resolve_ipv4(host, &address)) {
    // A failed connect like any other: the callers' retry and failure paths decide what follows.
    vlog.always("HBQ: unable to resolve host, gethostbyname(%s) failed\n", host ? host : "");
    return 0;
  }
  close_listener();
  int fd = net::tcp_socket();
  if (fd < 0) return 0;
  m_listen_fd = fd;
  vlog.trace("socket successful, returned socket %d\n", fd);
  apply_buffer_sizes(fd, size, "SNDBUF");

  int rc;
  do {
    rc = net::connect_to(fd, address, port);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    vlog.trace("connection to host %s failed\n", host);
    net::close_socket(fd);
    m_listen_fd = 0;
    return 0;
  }
  m_fd = fd;
  vlog.trace("socket SO_SNDBUF after connect is %d\n", buffer_size(fd, SO_SNDBUF));
  vlog.trace("socket SO_RCVBUF after connect is %d\n", buffer_size(fd, SO_RCVBUF));
  // Linger 0: closing resets the connection at once instead of lingering on unsent data.
  net::set_linger(fd, true, 0);
  net::set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 0);
  net::set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  vlog.trace("caller connects!!!!!!!!!!!\n");
  return 1;
}

int Connection::listen(int port_or_socket, int backlog, int use_existing) {
  close_listener();
  int fd;
  if (use_existing) {
    fd = port_or_socket;
  } else {
    fd = net::tcp_socket();
    if (fd < 0) return 0;
    // Without it a port whose earlier connection is in TIME_WAIT cannot be listened on again;
    // a port held by a live listener still fails.
    net::set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    int attempt = 0;
    while (net::bind_port(fd, port_or_socket) != 0) {
      if (++attempt == kBindAttempts) {
        net::close_socket(fd);
        return 0;
      }
    }
  }
  m_listen_fd = fd;
  m_owns_listener = !use_existing;
  m_fd = 0;
  if (net::listen_on(fd, backlog) != 0) {
    close_listener();
    m_listen_fd = 0;
    return 0;
  }
  vlog.trace("connection::listen successful\n");
  return fd;
}

int Connection::accept(int size, int quiet) {
  int listener = m_listen_fd;
  if (!quiet) {
    if (size == -1) size = kDefaultAcceptBuffer;
    // Set on the listener: the accepted socket inherits them.
    apply_buffer_sizes(listener, size, "SO_SNDBUF");
  }
  vlog.trace("calling accept with sock=%d\n", listener);
  int fd = listener > 0 ? net::accept_socket(listener) : -1;
  if (fd < 0) {
    vlog.trace("accept failure\n");
    m_fd = 0;
    return 0;
  }
  if (!quiet) {
    vlog.trace("socket SO_SNDBUF after accept is %d\n", buffer_size(fd, SO_SNDBUF));
    vlog.trace("socket SO_RCVBUF after accept is %d\n", buffer_size(fd, SO_RCVBUF));
  }
  // The accepted socket is already close-on-exec and above 2: no duplicate is made.
  vlog.trace("accept resulted in m_fd=%d newfd=%d\n", fd, fd);
  m_fd = fd;
  return fd;
}

int Connection::write(const void* data, unsigned length) const {
  const char* bytes = static_cast<const char*>(data);
  int fd = m_fd;
  unsigned sent = 0;
  while (sent < length) {
    ssize_t n = net::send_some(fd, bytes + sent, length - sent);
    if (n > 0) {
      sent += static_cast<unsigned>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0) {
        vlog.trace("connection write error %d\n", errno);
      } else {
        vlog.trace("connection write returns zero\n");
      }
      break;
    }
  }
  return static_cast<int>(sent);
}

int Connection::read(void* buffer, unsigned capacity) {
  if (capacity > static_cast<unsigned>(INT_MAX)) capacity = INT_MAX;
  int n = static_cast<int>(net::recv_some(m_fd, buffer, capacity));
  vlog.trace("connection got %d bytes\n", n);
  return n;
}

int Connection::Close() {
  // exchange: of two threads closing at once, one closes.
  int fd = m_fd.exchange(0);
  if (fd > 0) net::close_socket(fd);
  return 0;
}

void Connection::close_listener() {
  int fd = m_listen_fd.exchange(0);
  if (m_owns_listener.exchange(false) && fd > 0) net::close_socket(fd);
}

ZYK_API int start_winsock(void) {
  if (net::startup() != 0) {
    vlog.always("windows winsock dll unusable\n");
    return 1;
  }
  return 0;
}

Timespec::Timespec() : tv_sec(0) {}
Timespec::~Timespec() {}

const Timespec& Timespec::absolute(double ms) {
  double seconds = ms / 1000;
  // Clamped so an absurd time-out cannot overflow the conversion.
  if (seconds > INT32_MAX - 1) seconds = INT32_MAX - 1;
  if (seconds < INT32_MIN + 1) seconds = INT32_MIN + 1;
  tv_sec = 1 + static_cast<int32_t>(seconds);
  return *this;
}
