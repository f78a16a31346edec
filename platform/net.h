// Sockets of the platform layer: TCP and UDP over IPv4 (and local Unix-domain sockets), with
// deadline-bounded reads and writes.
// Conventions kept by every function here: descriptors are close-on-exec and moved to 3 or above,
// so 0 never names a socket and keeps its meaning "no socket" at the system's interfaces; sends
// pass MSG_NOSIGNAL, so a vanished peer never raises SIGPIPE; the process's signal handling is
// never changed. Failures return -1 (or false) with errno set.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace zyk::platform::net {

// Socket library start-up and clean-up: nothing to do on Linux; 0 means usable.
int startup();
void cleanup();

// Moves fd to a close-on-exec descriptor of 3 or above and closes the original. Returns the new
// descriptor, or -1 (the original is closed either way).
int move_high(int fd);

// IPv4 TCP and UDP sockets.
int tcp_socket();
int udp_socket();

// Binds to port (host order) on INADDR_ANY, or on addr when given (network order).
int bind_port(int fd, int port, const in_addr* addr = nullptr);
// SO_REUSEADDR + bind + listen: a port held by a live listener still fails with EADDRINUSE.
int listen_on(int fd, int backlog);
// accept4 with close-on-exec, the result moved to 3 or above. peer may be null.
int accept_socket(int listen_fd, sockaddr_in* peer = nullptr);
// Connects fd to addr:port (addr in network order, port in host order).
int connect_to(int fd, in_addr addr, int port);

// Resolves an IPv4 address of host (getaddrinfo, AF_INET). False when it cannot be resolved.
bool resolve_ipv4(const char* host, in_addr* out);
// Port (host order) of a services-database entry, 0 when there is none.
int service_port(const char* name, const char* protocol = "tcp");

// send / sendto with MSG_NOSIGNAL added to flags.
ssize_t send_some(int fd, const void* data, size_t length, int flags = 0);
ssize_t send_to(int fd, const void* data, size_t length, const sockaddr_in& to, int flags = 0);
// Sends all length bytes (looping over partial sends and EINTR); returns the bytes sent, smaller
// than length after a failure.
size_t send_all(int fd, const void* data, size_t length);
ssize_t recv_some(int fd, void* buffer, size_t capacity, int flags = 0);

// Integer socket options; get_int_option returns -1 on failure.
int get_int_option(int fd, int level, int option);
int set_int_option(int fd, int level, int option, int value);
int set_linger(int fd, bool on, int seconds);

// Wakes every thread blocked on fd (shutdown), then closes it. Ignores fd <= 0. errno is kept.
void close_socket(int fd);
// shutdown(SHUT_RDWR) only: wakes blocked threads, leaves the descriptor to its owner.
void shutdown_socket(int fd);

// Deadlines are absolute monotonic times in nanoseconds (platform/clock.h); 0 means no limit.
// Waits until fd has any of events (POLLIN, POLLOUT) or the deadline passes: 1 ready, 0 time-out,
// -1 error (EINTR is retried). POLLHUP/POLLERR count as ready: the following call reports them.
int wait_ready(int fd, short events, int64_t deadline_ns);
// Reads exactly length bytes and never more (what follows belongs to the next reader), before
// the deadline. False on time-out, end of stream or error.
bool recv_exact_until(int fd, void* buffer, size_t length, int64_t deadline_ns);
// Sends all length bytes before the deadline, waiting for room when the peer reads slowly.
bool send_all_until(int fd, const void* data, size_t length, int64_t deadline_ns);
// A deadline ms milliseconds from now.
int64_t deadline_after_ms(int64_t ms);

// Liveness of a data connection: keepalive probes after idle_s seconds of silence, and
// TCP_USER_TIMEOUT so that data left unacknowledged for user_timeout_ms fails the socket (a
// peer that vanished or stopped reading is noticed by the kernel, not never). 0 on success.
int set_keepalive(int fd, int idle_s, int interval_s, int count, int user_timeout_ms);
// TCP_NODELAY: small frame messages leave at once instead of waiting for a full segment.
int set_nodelay(int fd);

// A Unix-domain SOCK_SEQPACKET socket connected to path (one send per message, boundaries kept);
// -1 with errno set when it cannot be (ENAMETOOLONG for a path longer than the address holds).
int connect_local_seqpacket(const char* path);
// The user id of the process at the other end of a Unix-domain socket (SO_PEERCRED).
bool peer_uid(int fd, uid_t* out);
// The kernel's smoothed round-trip time of a TCP connection in microseconds, -1 on failure.
long smoothed_rtt_us(int fd);

// Local and peer addresses; false on failure.
bool local_address(int fd, sockaddr_in* out);
bool peer_address(int fd, sockaddr_in* out);
// The user owning the socket at the other end of a TCP connection whose peer is on this host
// (the kernel's socket diagnostics); false when it cannot be told.
bool local_peer_user(int fd, uint32_t* user);

// ---- Gathered writes (frame sender) ----
// One sendmsg of count parts in order, MSG_NOSIGNAL added to flags (MSG_DONTWAIT for a write that
// must not block). Returns the bytes written, which may be fewer than the parts hold.
ssize_t send_gathered(int fd, const iovec* parts, size_t count, int flags = 0);

// Datagram relays: recvfrom with the sender's address (from may be null), and O_NONBLOCK for a
// descriptor served by an event loop (a non-blocking connect then reports EINPROGRESS).
ssize_t recv_from(int fd, void* buffer, size_t capacity, sockaddr_in* from, int flags = 0);
int set_nonblocking(int fd);

// ---- Send buffer (frame sender) ----
// Makes the socket's send buffer hold at least bytes (SO_SNDBUF) when the kernel allows that much
// (net.core.wmem_max); otherwise, or when it holds that much already, it is left to the kernel's
// autotuning, which a smaller fixed buffer would switch off. Returns the buffer's size afterwards
// (as SO_SNDBUF reports it), -1 on failure.
int ensure_send_buffer(int fd, int bytes);

}  // namespace zyk::platform::net
