// The data-port pool and the coordinator port.
#include "protocol/portmanager.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "common/log.h"
#include "common/zyk_common.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "protocol/connection.h"
#include "protocol/printable.h"

// Keeps the coordinator's data-port pool. build() lays out one Port per number above the
// coordinator port, each listed in m_all, indexed by name in m_names and queued in m_free. Every
// change of a port's state follows next_state(): apply_locked() applies named events, and the
// reclaim passes apply time-driven ones, appending any port that becomes free to m_free.
// take_locked() runs both reclaim passes before it scans m_free, so no timer is needed to free a
// port whose delay has passed. pop() alternates try_pop() with wait_for_port(), which sleeps at
// most until the next timed return; all shared state is guarded by m_lock, which is never held
// while waiting.
static const zyk::log vlog("protocol.portmanager");

namespace {

constexpr int kDefaultCoordPort = 7200;
constexpr int kDefaultTopPort = 7220;
constexpr int kDefaultPoolSize = 20;
constexpr int kHighestPort = 65535;
// How often a waiter looks again at cooling ports that are past their settling time.
constexpr int64_t kRetestNs = 100 * 1000000;

// Widening before the multiply keeps large values intact: 120000 ms becomes 120000000000 ns even
// where long is 32 bits.
int64_t ms_to_ns(long ms) { return int64_t{ms} * 1000000; }

// Port of a services-database entry, with the traces of the lookup; 0 when there is none.
int service_port(const char* name) {
  int port = zyk::platform::net::service_port(name);
  vlog.trace("getservbyname returned = %x\n", port ? 1u : 0u);
  if (port) {
    vlog.trace("servent returned port = %d %d\n",
               static_cast<int16_t>(htons(static_cast<uint16_t>(port))), port);
  }
  return port;
}

}  // namespace

Portmanager::Portmanager() {
  start_winsock();
  // An unset variable then reads as 0, which means "not given", so the services lookup and then
  // build()'s defaults apply.
  zyk_env_set_default("HBQ_COORDINATOR_PORT", "0");
  zyk_env_set_default("HBQ_TOP_PORT", "0");
  int coord = zyk_env_get_int("HBQ_COORDINATOR_PORT");
  int top = zyk_env_get_int("HBQ_TOP_PORT");
  if (coord != 0) {
    vlog.trace("m_coord_port=%d\n", coord);
  } else {
    // Services are consulted only when HBQ_COORDINATOR_PORT is 0; a missing "zykhbqtop" entry
    // leaves the top port as read from the environment.
    if (int port = service_port("zykhbq")) coord = port;
    if (int port = service_port("zykhbqtop")) top = port;
  }
  build(coord, top);
}

Portmanager::Portmanager(int coord_port, int top_port) { build(coord_port, top_port); }

Portmanager::~Portmanager() = default;

void Portmanager::build(int coord, int top) {
  if (coord == 0) coord = kDefaultCoordPort;
  if (top == 0) top = kDefaultTopPort;
  // Example: coord 7300 and top 0 give top 7220, which is not above 7300, so top becomes 7320 and
  // the pool is 7301..7320.
  if (top <= coord) top = coord + kDefaultPoolSize;
  m_coord_port = coord;
  m_top_port = top;
  vlog.trace("portmanager constructed\n");
  std::lock_guard<Mutex> hold(m_lock);
  // A pool above the last TCP port would hand out names nobody can listen on.
  for (int number = coord + 1; number <= top && number <= kHighestPort; ++number) {
    // m_all is a std::list, so the pointers stored in m_free and m_names stay valid as further
    // ports are added.
    Port& port = m_all.emplace_back(Port{number, std::to_string(number), Port_state{}});
    m_free.push_back(&port);
    m_names.emplace(port.name, &port);
  }
}

std::optional<Portmanager::Port_state> Portmanager::next_state(const Port_state& at, Port_event event,
                                                               int64_t now_ns,
                                                               const Timing& timing) {
  // With delay_over, a cooling or retired port whose until_ns has passed counts as free for issue
  // and reclaim, even before any reclaim pass has run.
  const bool delay_over =
      (at.state == State::cooling || at.state == State::retired) && at.until_ns <= now_ns;
  switch (event) {
    case Port_event::issue:
      if (at.state == State::free || delay_over) return Port_state{State::taken, 0};
      break;
    case Port_event::recycle:
      if (at.state == State::taken) return Port_state{State::free, 0};
      break;
    case Port_event::cool:
    case Port_event::cool_bound:
      if (at.state == State::taken) {
        // cool_bound gives a settle of zero, so test_from_ns is now and the next probe pass may
        // return the port; both events end cooling at now + abandoned_ms.
        const int64_t settle = event == Port_event::cool ? ms_to_ns(timing.settle_ms) : 0;
        return Port_state{State::cooling, now_ns + ms_to_ns(timing.abandoned_ms), now_ns + settle};
      }
      break;
    case Port_event::retire:
      if (at.state == State::taken)
        return Port_state{State::retired, now_ns + ms_to_ns(timing.retired_ms)};
      break;
    case Port_event::return_cooling:
      if (at.state == State::cooling) return Port_state{State::free, 0};
      break;
    case Port_event::reclaim:
      if (delay_over) return Port_state{State::free, 0};
      break;
    case Port_event::found_free:
      // Only the time is checked here; the caller must still have the probe find the port free.
      if (at.state == State::cooling && at.test_from_ns <= now_ns) return Port_state{State::free, 0};
      break;
  }
  return std::nullopt;
}

bool Portmanager::apply_locked(const std::string& name, Port_event event) {
  auto it = m_names.find(name);
  if (it == m_names.end()) return false;
  Port& port = *it->second;
  const std::optional<Port_state> next =
      next_state(port.at, event, zyk::platform::monotonic_ticks(), m_timing);
  if (!next) return false;
  port.at = *next;
  // Only a change into free enqueues the port; a taken port was removed from m_free when it was
  // issued.
  if (next->state == State::free) m_free.push_back(&port);
  // Also signalled when a port starts cooling or retiring, so a waiter recomputes its bound from
  // the new until_ns.
  m_port_freed.signal();  // a port is back, or waiters recompute when the next one comes back
  return true;
}

void Portmanager::reclaim_locked(int64_t now) {
  for (Port& port : m_all) {
    if (next_state(port.at, Port_event::reclaim, now, m_timing)) {
      port.at = Port_state{};
      m_free.push_back(&port);
      vlog.trace(" recycling port %s \n", port.name.c_str());
    }
  }
}

void Portmanager::reclaim_tested_locked(int64_t now) {
  if (!m_probe) return;
  for (Port& port : m_all) {
    // Ports not yet due for testing are skipped, and so is a port the probe finds held; that port
    // stays cooling and is tested again at a later pass.
    if (!next_state(port.at, Port_event::found_free, now, m_timing) || m_probe(port.number)) {
      continue;
    }
    port.at = Port_state{};
    m_free.push_back(&port);
    vlog.trace(" recycling port %s \n", port.name.c_str());
  }
}

int64_t Portmanager::next_return_locked(int64_t now) const {
  int64_t next = -1;
  for (const Port& port : m_all) {
    if (port.at.state != State::cooling && port.at.state != State::retired) continue;
    // Example: with until_ns 3 s away, a probe set and test_from_ns passed, left = min(3 s, 100
    // ms) = 100 ms, so the waiter tests again soon.
    int64_t left = port.at.until_ns > now ? port.at.until_ns - now : 0;
    if (m_probe && port.at.state == State::cooling) {
      const int64_t test = port.at.test_from_ns > now ? port.at.test_from_ns - now : kRetestNs;
      left = std::min(left, test);
    }
    // The result is -1 only when no port is cooling or retired; otherwise it is the smallest wait,
    // possibly 0.
    if (next < 0 || left < next) next = left;
  }
  return next;
}

const char* Portmanager::take_locked() {
  const int64_t now = zyk::platform::monotonic_ticks();
  reclaim_locked(now);
  reclaim_tested_locked(now);
  size_t held = 0;
  // m_free starts in ascending order and returned ports are appended, so the first port not held
  // is the one issued.
  for (auto it = m_free.begin(); it != m_free.end(); ++it) {
    Port* port = *it;
    if (m_probe && m_probe(port->number)) {
      ++held;  // another program's listener: it stays free, and is tested again next time
      continue;
    }
    // The function returns right after the erase, so the invalidated iterator is never advanced.
    m_free.erase(it);
    // Every port in m_free is in state free, so issue applies and the optional holds a value here.
    port->at = *next_state(port->at, Port_event::issue, now, m_timing);
    vlog.trace(" popped port %s \n", port->name.c_str());
    return port->name.c_str();
  }
  if (held) {
    vlog.every(std::chrono::minutes(1))
        .always("HBQ: coordinator: %zu of the %zu data ports are held by other programs and are "
                "not handed out\n",
                held, m_all.size());
  }
  return nullptr;
}

bool Portmanager::port_held(int port) {
  namespace net = zyk::platform::net;
  const int fd = net::tcp_socket();
  // A failure counts as held.
  if (fd < 0) return true;  // cannot tell: not handed out now, tested again later
  // Only a port that some socket still holds fails to bind; with SO_REUSEADDR, leftover
  // connections in TIME_WAIT do not make it count as held.
  net::set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  const bool bound = net::bind_port(fd, port) == 0;
  net::close_socket(fd);
  return !bound;
}

void Portmanager::set_probe(Probe probe) {
  std::lock_guard<Mutex> hold(m_lock);
  m_probe = std::move(probe);
}

const char* Portmanager::try_pop() {
  std::lock_guard<Mutex> hold(m_lock);
  return take_locked();
}

const char* Portmanager::pop() {
  while (true) {
    if (const char* name = try_pop()) return name;
    // A wakeup only means a port may be back, so the loop tries again.
    wait_for_port(-1);
  }
}

void Portmanager::wait_for_port(long max_ms) {
  int64_t next;
  {
    std::lock_guard<Mutex> hold(m_lock);
    // The lock is released before the wait, so recycle() and the other calls can signal
    // m_port_freed.
    next = next_return_locked(zyk::platform::monotonic_ticks());
  }
  long wait_ms = max_ms;
  if (next >= 0) {
    // The milliseconds are rounded down and then 1 is added, so the wait never ends just before
    // the return: 2.5 ms left gives 3 ms.
    long until_return = static_cast<long>(next / 1000000) + 1;
    // The smaller of the caller's bound and the next return is used; a negative max_ms leaves only
    // the return bound, or no limit.
    if (wait_ms < 0 || until_return < wait_ms) wait_ms = until_return;
  }
  m_port_freed.wait(wait_ms < 0 ? Event::kInfinite : wait_ms);
}

int Portmanager::recycle(const std::string& name) {
  std::lock_guard<Mutex> hold(m_lock);
  if (!apply_locked(name, Port_event::recycle)) {
    // The name came from a peer, so it is logged through printable().
    vlog.trace(" port %s not among ports\n", zyk::rdv::printable(name).c_str());
    return 0;
  }
  vlog.trace(" recycling port %s \n", name.c_str());
  return 1;
}

bool Portmanager::mark_in_use(const std::string& name) {
  std::lock_guard<Mutex> hold(m_lock);
  return apply_locked(name, Port_event::retire);
}

bool Portmanager::release_later(const std::string& name, bool listener_bound) {
  std::lock_guard<Mutex> hold(m_lock);
  // A bound listener selects cool_bound, so the probe may test the port at once.
  return apply_locked(name, listener_bound ? Port_event::cool_bound : Port_event::cool);
}

bool Portmanager::return_cooling(const std::string& name) {
  std::lock_guard<Mutex> hold(m_lock);
  if (!apply_locked(name, Port_event::return_cooling)) return false;
  vlog.trace(" recycling port %s \n", name.c_str());
  return true;
}

void Portmanager::set_timing(const Timing& timing) {
  std::lock_guard<Mutex> hold(m_lock);
  m_timing = timing;
}

Portmanager::Timing Portmanager::timing() {
  std::lock_guard<Mutex> hold(m_lock);
  return m_timing;
}

size_t Portmanager::free_count() {
  std::lock_guard<Mutex> hold(m_lock);
  const int64_t now = zyk::platform::monotonic_ticks();
  // These passes move ports whose delay has passed onto m_free, so the count includes them.
  reclaim_locked(now);
  reclaim_tested_locked(now);
  return m_free.size();
}
