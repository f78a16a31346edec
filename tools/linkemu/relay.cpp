// The relay's event loop: one thread, one ppoll over every socket (the platform layer waits on
// one descriptor at a time; a relay needs all of them at once), timed by the earliest due item.
#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/clock.h"
#include "platform/net.h"
#include "tools/linkemu/linkemu.h"

namespace zyk::linkemu {

namespace net = zyk::platform::net;

namespace {

constexpr int kBacklog = 64;
// One read takes at most this much; with the queue bound it sets how far a read may run ahead.
constexpr size_t kReadChunk = 64 * 1024;
// Datagrams read from one socket per wake-up, so one busy flow cannot starve the others.
constexpr int kDatagramBatch = 32;
// Largest UDP payload over IPv4.
constexpr size_t kMaxDatagram = 65507;
// Stalls and idle flows are looked for this often.
constexpr int64_t kHousekeepingNs = 100 * 1000000LL;
// Items due within this much of each other leave on one wake-up: a quarter of a millisecond
// late at most, for a fraction of the wake-ups (at 100 Mbit/s a segment is due every 116 us).
constexpr int64_t kCoalesceNs = 250 * 1000;
// TCP reading resumes when this much room is free (or a quarter of the bound), so a full queue
// is refilled in a few large reads rather than one per segment that leaves.
constexpr size_t kResumeRoom = 16 * 1024;
// Connect failures are printed this many times; the rest are only counted.
constexpr int kMaxConnectMessages = 5;

std::string address_text(in_addr a) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace

// One TCP connection: side 0 the accepted client, side 1 the onward socket. Direction d carries
// bytes from side d to side 1 - d; out[d] holds what is due there but not yet written.
struct Conn {
  bool used = false;
  uint32_t gen = 0;
  int fd[2] = {-1, -1};
  bool connecting = false;
  bool eof[2] = {false, false};      // side d ended its stream (its fin is on the line)
  bool fin_due[2] = {false, false};  // that fin reached the far side's output
  bool shut[2] = {false, false};     // the far side was shut for writing
  std::string out[2];
  size_t out_off[2] = {0, 0};
  int64_t waiting_since[2] = {0, 0};  // output pending and no progress since then (0: none)
  size_t pending(int d) const { return out[d].size() - out_off[d]; }
};

// One UDP flow: a client of listen port index `port` and the onward socket that speaks for it.
struct Flow {
  bool used = false;
  uint32_t gen = 0;
  int port = 0;
  sockaddr_in client{};
  int fd = -1;
  int64_t last_ns = 0;
};

struct Listener {
  int fd;
  int port;
};

class Relay::Impl {
 public:
  explicit Impl(const Options& o);
  ~Impl();
  bool start();
  void stop();
  bool running() const { return m_thread.joinable(); }
  pthread_t thread_handle() { return m_thread.native_handle(); }

  Options m_opt;
  Direction m_dir[2];
  std::vector<Listener> m_tcp, m_udp;
  std::atomic<uint64_t> m_connections{0}, m_refused{0}, m_connect_failures{0}, m_stalled{0};
  std::atomic<uint64_t> m_flows_made{0}, m_flows_refused{0};

 private:
  enum Kind { kWake, kTcpListen, kUdpListen, kConnSide, kFlow };
  struct Watch {
    Kind kind;
    int index;
    int side;
  };

  void run();
  void deliver_due(int64_t now);
  void deliver(int d, Item& item);
  void housekeeping(int64_t now);
  void build_poll_set();
  void handle(const Watch& w, short revents, int64_t now);
  void accept_client(int listener);
  void finish_connect(int slot);
  void read_stream(int slot, int d, int64_t now);
  void flush(int slot, int d, int64_t now);
  void close_conn(int slot);
  void read_udp_listener(int listener, int64_t now);
  void read_flow(int slot, int64_t now);
  int find_or_make_flow(int listener, const sockaddr_in& client, int64_t now);
  void close_flow(int slot);

  std::vector<Conn> m_conns;
  std::vector<Flow> m_flows;
  std::vector<pollfd> m_pfd;
  std::vector<Watch> m_watch;
  std::vector<uint8_t> m_buffer;
  int m_wake = -1;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  int64_t m_next_housekeeping = 0;
  size_t m_resume_room;
};

// Each direction draws from its own generator, so traffic one way never shifts the other's
// decisions.
Relay::Impl::Impl(const Options& o)
    : m_opt(o),
      m_dir{Direction(link_params(o), o.seed), Direction(link_params(o), o.seed ^ kBackSeedMix)},
      m_conns(size_t(std::max(0, o.max_connections))),
      m_flows(size_t(std::max(0, o.max_flows))),
      m_buffer(std::max(kReadChunk, kMaxDatagram)),
      m_resume_room(std::max<size_t>(1, std::min(kResumeRoom, queue_limit(o) / 4))) {}

Relay::Impl::~Impl() {
  stop();
  for (auto& l : m_tcp) net::close_socket(l.fd);
  for (auto& l : m_udp) net::close_socket(l.fd);
  for (size_t i = 0; i < m_conns.size(); ++i) close_conn(int(i));
  for (size_t i = 0; i < m_flows.size(); ++i) close_flow(int(i));
  if (m_wake >= 0) close(m_wake);
}

bool Relay::Impl::start() {
  const std::string where = address_text(m_opt.listen_addr);
  for (int port : m_opt.tcp_ports) {
    int fd = net::tcp_socket();
    if (fd >= 0) net::set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (fd < 0 || net::bind_port(fd, port, &m_opt.listen_addr) != 0 ||
        net::listen_on(fd, kBacklog) != 0 || net::set_nonblocking(fd) != 0) {
      fprintf(stderr, "linkemu: cannot listen on tcp %s:%d: %s (skipped)\n", where.c_str(), port,
              strerror(errno));
      net::close_socket(fd);
      continue;
    }
    m_tcp.push_back({fd, port});
  }
  // UDP sockets never share a port (no SO_REUSEADDR): a datagram must reach exactly one owner.
  for (int port : m_opt.udp_ports) {
    int fd = net::udp_socket();
    if (fd < 0 || net::bind_port(fd, port, &m_opt.listen_addr) != 0 ||
        net::set_nonblocking(fd) != 0) {
      fprintf(stderr, "linkemu: cannot bind udp %s:%d: %s (skipped)\n", where.c_str(), port,
              strerror(errno));
      net::close_socket(fd);
      continue;
    }
    m_udp.push_back({fd, port});
  }
  if (m_tcp.empty() && m_udp.empty()) return false;
  m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wake < 0) return false;
  m_thread = std::thread([this] { run(); });
  return true;
}

void Relay::Impl::stop() {
  if (!m_thread.joinable()) return;
  m_stop.store(true);
  const uint64_t one = 1;
  if (write(m_wake, &one, sizeof one) < 0) {
    // the loop also notices m_stop at its next wake-up
  }
  m_thread.join();
}

void Relay::Impl::run() {
  while (!m_stop.load()) {
    int64_t now = platform::monotonic_ticks();
    deliver_due(now);
    housekeeping(now);
    build_poll_set();
    const int64_t due = std::min(m_dir[0].next_due(), m_dir[1].next_due());
    const int64_t wake = due == INT64_MAX ? m_next_housekeeping
                                          : std::min(due + kCoalesceNs, m_next_housekeeping);
    const int64_t wait = std::max<int64_t>(0, wake - now);
    timespec ts{time_t(wait / 1000000000), long(wait % 1000000000)};
    const int n = ppoll(m_pfd.data(), m_pfd.size(), &ts, nullptr);
    if (n < 0 && errno != EINTR) {
      fprintf(stderr, "linkemu: poll failed: %s\n", strerror(errno));
      return;
    }
    if (n <= 0) continue;
    now = platform::monotonic_ticks();
    for (size_t i = 0; i < m_pfd.size(); ++i) {
      if (m_pfd[i].revents) handle(m_watch[i], m_pfd[i].revents, now);
    }
  }
}

void Relay::Impl::build_poll_set() {
  m_pfd.clear();
  m_watch.clear();
  auto add = [this](int fd, short events, Kind kind, int index, int side) {
    m_pfd.push_back({fd, events, 0});
    m_watch.push_back({kind, index, side});
  };
  add(m_wake, POLLIN, kWake, 0, 0);
  for (size_t i = 0; i < m_tcp.size(); ++i) add(m_tcp[i].fd, POLLIN, kTcpListen, int(i), 0);
  for (size_t i = 0; i < m_udp.size(); ++i) add(m_udp[i].fd, POLLIN, kUdpListen, int(i), 0);
  for (size_t i = 0; i < m_conns.size(); ++i) {
    const Conn& c = m_conns[i];
    if (!c.used) continue;
    if (c.connecting) {
      add(c.fd[1], POLLOUT, kConnSide, int(i), 1);
      continue;
    }
    for (int side = 0; side < 2; ++side) {
      short events = 0;
      // Reading side d feeds direction d; writing side d drains direction 1 - d.
      if (!c.eof[side] && m_dir[side].room() >= m_resume_room) events |= POLLIN;
      if (c.pending(1 - side) > 0) events |= POLLOUT;
      // A side with nothing to do is left out: once hung up it would report POLLHUP forever.
      if (events) add(c.fd[side], events, kConnSide, int(i), side);
    }
  }
  for (size_t i = 0; i < m_flows.size(); ++i) {
    if (m_flows[i].used) add(m_flows[i].fd, POLLIN, kFlow, int(i), 0);
  }
}

void Relay::Impl::handle(const Watch& w, short revents, int64_t now) {
  switch (w.kind) {
    case kWake: {
      uint64_t v;
      if (read(m_wake, &v, sizeof v) < 0) {
        // nothing pending: another wake-up already consumed it
      }
      return;
    }
    case kTcpListen:
      accept_client(w.index);
      return;
    case kUdpListen:
      read_udp_listener(w.index, now);
      return;
    case kFlow:
      if (m_flows[size_t(w.index)].used) read_flow(w.index, now);
      return;
    case kConnSide: {
      Conn& c = m_conns[size_t(w.index)];
      if (!c.used) return;
      if (c.connecting) {
        finish_connect(w.index);
        return;
      }
      if (revents & POLLERR) {
        close_conn(w.index);
        return;
      }
      if (revents & POLLOUT) flush(w.index, 1 - w.side, now);
      if (c.used && (revents & (POLLIN | POLLHUP))) read_stream(w.index, w.side, now);
      return;
    }
  }
}

void Relay::Impl::accept_client(int listener) {
  const int port = m_tcp[size_t(listener)].port;
  const int fd = net::accept_socket(m_tcp[size_t(listener)].fd);
  if (fd < 0) return;
  auto slot = std::find_if(m_conns.begin(), m_conns.end(), [](const Conn& c) { return !c.used; });
  if (slot == m_conns.end()) {
    m_refused.fetch_add(1);
    net::close_socket(fd);
    return;
  }
  // The onward socket speaks from the listen address, as the client's own address would.
  const int onward = net::tcp_socket();
  const bool ok = onward >= 0 && net::set_nonblocking(fd) == 0 &&
                  net::set_nonblocking(onward) == 0 &&
                  net::bind_port(onward, 0, &m_opt.listen_addr) == 0 &&
                  (net::connect_to(onward, m_opt.forward_addr, port) == 0 || errno == EINPROGRESS);
  if (!ok) {
    if (m_connect_failures.fetch_add(1) < kMaxConnectMessages) {
      fprintf(stderr, "linkemu: cannot connect to %s:%d: %s\n",
              address_text(m_opt.forward_addr).c_str(), port, strerror(errno));
    }
    net::close_socket(onward);
    net::close_socket(fd);
    return;
  }
  const uint32_t gen = slot->gen + 1;
  *slot = Conn{};
  slot->used = true;
  slot->gen = gen;
  slot->fd[0] = fd;
  slot->fd[1] = onward;
  slot->connecting = true;
  m_connections.fetch_add(1);
}

void Relay::Impl::finish_connect(int slot) {
  Conn& c = m_conns[size_t(slot)];
  const int err = net::get_int_option(c.fd[1], SOL_SOCKET, SO_ERROR);
  if (err != 0) {
    if (m_connect_failures.fetch_add(1) < kMaxConnectMessages) {
      fprintf(stderr, "linkemu: cannot connect to %s: %s\n",
              address_text(m_opt.forward_addr).c_str(), strerror(err > 0 ? err : errno));
    }
    close_conn(slot);
    return;
  }
  c.connecting = false;
  // The relay writes what is due at once; Nagle's wait would add delay of its own.
  net::set_nodelay(c.fd[0]);
  net::set_nodelay(c.fd[1]);
}

void Relay::Impl::read_stream(int slot, int d, int64_t now) {
  Conn& c = m_conns[size_t(slot)];
  const size_t room = std::min(kReadChunk, m_dir[d].room());
  if (c.eof[d] || room == 0) return;
  const ssize_t n = net::recv_some(c.fd[d], m_buffer.data(), room, MSG_DONTWAIT);
  if (n > 0) {
    m_dir[d].push_stream(now, slot, c.gen, m_buffer.data(), size_t(n));
  } else if (n == 0) {
    c.eof[d] = true;
    m_dir[d].push_fin(now, slot, c.gen);
  } else if (!would_block()) {
    close_conn(slot);
  }
}

// Writes direction d's pending bytes to side 1 - d; shuts that side once its fin is due and all
// bytes before it are out; closes the connection when both directions have ended.
void Relay::Impl::flush(int slot, int d, int64_t now) {
  Conn& c = m_conns[size_t(slot)];
  const int fd = c.fd[1 - d];
  while (c.pending(d) > 0) {
    const ssize_t n = net::send_some(fd, c.out[d].data() + c.out_off[d], c.pending(d),
                                     MSG_DONTWAIT);
    if (n < 0 && would_block()) break;
    if (n <= 0) {
      close_conn(slot);
      return;
    }
    c.out_off[d] += size_t(n);
    m_dir[d].written_stream(size_t(n));
    c.waiting_since[d] = 0;
  }
  if (c.pending(d) > 0) {
    if (c.waiting_since[d] == 0) c.waiting_since[d] = now;
    if (c.out_off[d] > c.out[d].size() / 2) {
      c.out[d].erase(0, c.out_off[d]);
      c.out_off[d] = 0;
    }
    return;
  }
  c.out[d].clear();
  c.out_off[d] = 0;
  if (c.fin_due[d] && !c.shut[d]) {
    shutdown(fd, SHUT_WR);
    c.shut[d] = true;
  }
  if (c.shut[0] && c.shut[1]) close_conn(slot);
}

void Relay::Impl::close_conn(int slot) {
  Conn& c = m_conns[size_t(slot)];
  if (!c.used) return;
  for (int d = 0; d < 2; ++d) m_dir[d].discarded(c.pending(d));
  net::close_socket(c.fd[0]);
  net::close_socket(c.fd[1]);
  const uint32_t gen = c.gen;
  c = Conn{};
  c.gen = gen;  // items still on the line carry it and are discarded when due
}

void Relay::Impl::read_udp_listener(int listener, int64_t now) {
  const int fd = m_udp[size_t(listener)].fd;
  for (int i = 0; i < kDatagramBatch; ++i) {
    sockaddr_in from{};
    const ssize_t n = net::recv_from(fd, m_buffer.data(), kMaxDatagram, &from, MSG_DONTWAIT);
    if (n < 0) return;
    const int slot = find_or_make_flow(listener, from, now);
    if (slot < 0) continue;
    m_dir[kForward].push_datagram(now, slot, m_flows[size_t(slot)].gen, m_buffer.data(),
                                  size_t(n));
  }
}

void Relay::Impl::read_flow(int slot, int64_t now) {
  Flow& f = m_flows[size_t(slot)];
  for (int i = 0; i < kDatagramBatch; ++i) {
    const ssize_t n = net::recv_some(f.fd, m_buffer.data(), kMaxDatagram, MSG_DONTWAIT);
    // A connected UDP socket reports an unreachable far port as an error: nothing to relay.
    if (n < 0) return;
    f.last_ns = now;
    m_dir[kBack].push_datagram(now, slot, f.gen, m_buffer.data(), size_t(n));
  }
}

int Relay::Impl::find_or_make_flow(int listener, const sockaddr_in& client, int64_t now) {
  int free_slot = -1;
  for (size_t i = 0; i < m_flows.size(); ++i) {
    Flow& f = m_flows[i];
    if (!f.used) {
      if (free_slot < 0) free_slot = int(i);
      continue;
    }
    if (f.port == listener && f.client.sin_addr.s_addr == client.sin_addr.s_addr &&
        f.client.sin_port == client.sin_port) {
      f.last_ns = now;
      return int(i);
    }
  }
  if (free_slot < 0) {
    m_flows_refused.fetch_add(1);
    return -1;
  }
  const int fd = net::udp_socket();
  if (fd < 0 || net::bind_port(fd, 0, &m_opt.listen_addr) != 0 ||
      net::connect_to(fd, m_opt.forward_addr, m_udp[size_t(listener)].port) != 0 ||
      net::set_nonblocking(fd) != 0) {
    net::close_socket(fd);
    m_flows_refused.fetch_add(1);
    return -1;
  }
  Flow& f = m_flows[size_t(free_slot)];
  f.used = true;
  ++f.gen;
  f.port = listener;
  f.client = client;
  f.fd = fd;
  f.last_ns = now;
  m_flows_made.fetch_add(1);
  return free_slot;
}

void Relay::Impl::close_flow(int slot) {
  Flow& f = m_flows[size_t(slot)];
  if (!f.used) return;
  net::close_socket(f.fd);
  f.fd = -1;
  f.used = false;
}

void Relay::Impl::deliver_due(int64_t now) {
  Item item;
  for (int d = 0; d < 2; ++d) {
    while (m_dir[d].pop_due(now, &item)) deliver(d, item);
  }
  // Everything that came due this round is appended; now write each connection once.
  for (size_t i = 0; i < m_conns.size(); ++i) {
    for (int d = 0; d < 2; ++d) {
      Conn& c = m_conns[i];
      if (c.used && !c.connecting && (c.pending(d) > 0 || (c.fin_due[d] && !c.shut[d]))) {
        flush(int(i), d, now);
      }
    }
  }
}

void Relay::Impl::deliver(int d, Item& item) {
  const size_t bytes = item.data.size();
  if (item.datagram) {
    Flow& f = m_flows[size_t(item.slot)];
    if (!f.used || f.gen != item.gen) {
      m_dir[d].discarded(bytes);
      return;
    }
    const ssize_t n = d == kForward
                          ? net::send_some(f.fd, item.data.data(), bytes, MSG_DONTWAIT)
                          : net::send_to(m_udp[size_t(f.port)].fd, item.data.data(), bytes,
                                         f.client, MSG_DONTWAIT);
    if (n == ssize_t(bytes)) {
      m_dir[d].sent_datagram(bytes);
    } else {
      m_dir[d].dropped_datagram(bytes);
    }
    return;
  }
  Conn& c = m_conns[size_t(item.slot)];
  if (!c.used || c.gen != item.gen) {
    m_dir[d].discarded(bytes);
    return;
  }
  if (item.fin) {
    c.fin_due[d] = true;
  } else {
    c.out[d].append(reinterpret_cast<const char*>(item.data.data()), bytes);
  }
}

void Relay::Impl::housekeeping(int64_t now) {
  if (now < m_next_housekeeping) return;
  m_next_housekeeping = now + kHousekeepingNs;
  const int64_t stall = int64_t(m_opt.stall_ms) * 1000000;
  for (size_t i = 0; i < m_conns.size(); ++i) {
    const Conn& c = m_conns[i];
    if (!c.used) continue;
    for (int d = 0; d < 2; ++d) {
      if (c.waiting_since[d] != 0 && now - c.waiting_since[d] >= stall) {
        m_stalled.fetch_add(1);
        close_conn(int(i));
        break;
      }
    }
  }
  const int64_t idle = int64_t(m_opt.flow_idle_ms) * 1000000;
  for (size_t i = 0; i < m_flows.size(); ++i) {
    if (m_flows[i].used && now - m_flows[i].last_ns >= idle) close_flow(int(i));
  }
}

Relay::Relay(const Options& options) : m_impl(std::make_unique<Impl>(options)) {}
Relay::~Relay() = default;
bool Relay::start() { return m_impl->start(); }
void Relay::stop() { m_impl->stop(); }

std::vector<int> Relay::bound_tcp_ports() const {
  std::vector<int> ports;
  for (const auto& l : m_impl->m_tcp) ports.push_back(l.port);
  return ports;
}

std::vector<int> Relay::bound_udp_ports() const {
  std::vector<int> ports;
  for (const auto& l : m_impl->m_udp) ports.push_back(l.port);
  return ports;
}

RelayCounts Relay::counts() const {
  RelayCounts c;
  c.dir[0] = m_impl->m_dir[0].counts();
  c.dir[1] = m_impl->m_dir[1].counts();
  c.connections = m_impl->m_connections.load();
  c.connections_refused = m_impl->m_refused.load();
  c.connect_failures = m_impl->m_connect_failures.load();
  c.stalled = m_impl->m_stalled.load();
  c.flows = m_impl->m_flows_made.load();
  c.flows_refused = m_impl->m_flows_refused.load();
  return c;
}

double Relay::loop_cpu_seconds() const {
  clockid_t clock;
  timespec ts{};
  if (!m_impl->running() || pthread_getcpuclockid(m_impl->thread_handle(), &clock) != 0 ||
      clock_gettime(clock, &ts) != 0) {
    return 0;
  }
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

size_t Relay::queued(int direction) const { return m_impl->m_dir[direction & 1].queued(); }

}  // namespace zyk::linkemu
