// Connection: the rendezvous library's IPv4 TCP socket wrapper; Timespec: a receive time-out in
// whole seconds. Both exported by zyk_protocol.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/export.h"

// One of three lives: a caller's connection (connect, then read/write until Close), a listener
// (listen, then accept once or in a loop; each accept replaces m_fd without closing the previous
// accepted socket, which belongs to whoever it was handed to), or a wrapper around a socket
// accepted elsewhere. No lock of its own: one thread may read while another writes; writers of one
// connection serialise among themselves. Socket numbers are never 0, so 0 means "none". To stop a
// thread blocked in read or accept: zyk::platform::net::shutdown_socket(get_fd()) (or of
// get_listen_fd()) wakes it; once it has returned, Close / close_listener. Close and
// close_listener also shut down before closing, so a forgotten reader still wakes.
class ZYK_EXPORT Connection {
 public:
  Connection();
  explicit Connection(int connected_socket);
  // Closes m_fd, and the listening socket when listen opened it.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // 1 when connected, 0 on failure (also when host cannot be resolved). buffer_size 0 leaves the
  // system's buffer sizes.
  int connect(int port, const char* host, int buffer_size);
  // Listens on port (use_existing 0) or on the already created socket port_or_socket
  // (use_existing 1, not owned). Returns the listening socket, 0 on failure.
  int listen(int port_or_socket, int backlog, int use_existing);
  // Waits without limit for one connection. buffer_size -1 = 1048576, 0 = leave the sizes; quiet
  // sets nothing. Returns the connected socket (also in m_fd), 0 on failure.
  int accept(int buffer_size, int quiet);
  // Sends all length bytes; returns the bytes sent (smaller than length after a failure).
  int write(const void* data, unsigned length) const;
  // One receive: bytes read, 0 when the peer closed, negative on error.
  int read(void* buffer, unsigned capacity);
  // Closes m_fd when set and clears it; always 0.
  int Close();
  // Closes the listening socket when listen opened it, and forgets it.
  void close_listener();
  int get_fd() const { return m_fd.load(); }
  // The socket listen or connect created (after connect, the connected socket itself).
  int get_listen_fd() const { return m_listen_fd.load(); }

 private:
  std::atomic<int> m_fd{0};
  std::atomic<int> m_listen_fd{0};
  std::atomic<bool> m_owns_listener{false};
};

// Socket library start-up; 0 when usable ("windows winsock dll unusable\n" and 1 otherwise). On
// Linux sockets need no start-up, so it always reports usable; the exported name and the message
// are the library's interface and text as other modules know them, kept word for word.
ZYK_API int start_winsock(void);

struct ZYK_EXPORT Timespec {
  Timespec();
  ~Timespec();
  // Seconds := 1 + ms / 1000 (truncated); returns this record.
  const Timespec& absolute(double ms);

  int32_t tv_sec;
  int32_t tv_nsec = 0;  // never used
};
