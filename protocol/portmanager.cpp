// The data-port pool and the coordinator port.
#include "protocol/portmanager.h"

#include <arpa/inet.h>

#include <mutex>

#include "common/log.h"
#include "common/zyk_common.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "protocol/connection.h"
#include "protocol/printable.h"

static const zyk::log vlog("protocol.portmanager");

namespace {

constexpr int kDefaultCoordPort = 7200;
constexpr int kDefaultTopPort = 7220;
constexpr int kDefaultPoolSize = 20;
constexpr int kHighestPort = 65535;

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
  zyk_env_set_default("HBQ_COORDINATOR_PORT", "0");
  zyk_env_set_default("HBQ_TOP_PORT", "0");
  int coord = zyk_env_get_int("HBQ_COORDINATOR_PORT");
  int top = zyk_env_get_int("HBQ_TOP_PORT");
  if (coord != 0) {
    vlog.trace("m_coord_port=%d\n", coord);
  } else {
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
  if (top <= coord) top = coord + kDefaultPoolSize;
  m_coord_port = coord;
  m_top_port = top;
  vlog.trace("portmanager constructed\n");
  std::lock_guard<Mutex> hold(m_lock);
  // A pool above the last TCP port would hand out names nobody can listen on.
  for (int number = coord + 1; number <= top && number <= kHighestPort; ++number) {
    Port& port = m_all.emplace_back(Port{number, std::to_string(number)});
    m_free.push_back(&port);
    m_names.emplace(port.name, &port);
  }
}

void Portmanager::reclaim_locked(int64_t now) {
  for (Port& port : m_all) {
    if ((port.state == State::cooling || port.state == State::retired) && port.until_ns <= now) {
      port.state = State::free;
      m_free.push_back(&port);
      vlog.trace(" recycling port %s \n", port.name.c_str());
    }
  }
}

int64_t Portmanager::next_return_locked(int64_t now) const {
  int64_t next = -1;
  for (const Port& port : m_all) {
    if (port.state != State::cooling && port.state != State::retired) continue;
    int64_t left = port.until_ns > now ? port.until_ns - now : 0;
    if (next < 0 || left < next) next = left;
  }
  return next;
}

const char* Portmanager::take_locked() {
  reclaim_locked(zyk::platform::monotonic_ticks());
  if (m_free.empty()) return nullptr;
  Port* port = m_free.front();
  m_free.pop_front();
  port->state = State::taken;
  vlog.trace(" popped port %s \n", port->name.c_str());
  return port->name.c_str();
}

const char* Portmanager::try_pop() {
  std::lock_guard<Mutex> hold(m_lock);
  return take_locked();
}

const char* Portmanager::pop() {
  while (true) {
    if (const char* name = try_pop()) return name;
    wait_for_port(-1);
  }
}

void Portmanager::wait_for_port(long max_ms) {
  int64_t next;
  {
    std::lock_guard<Mutex> hold(m_lock);
    next = next_return_locked(zyk::platform::monotonic_ticks());
  }
  long wait_ms = max_ms;
  if (next >= 0) {
    long until_return = static_cast<long>(next / 1000000) + 1;
    if (wait_ms < 0 || until_return < wait_ms) wait_ms = until_return;
  }
  m_port_freed.wait(wait_ms < 0 ? Event::kInfinite : wait_ms);
}

int Portmanager::recycle(const std::string& name) {
  std::lock_guard<Mutex> hold(m_lock);
  auto it = m_names.find(name);
  if (it == m_names.end() || it->second->state != State::taken) {
    vlog.trace(" port %s not among ports\n", zyk::rdv::printable(name).c_str());
    return 0;
  }
  it->second->state = State::free;
  m_free.push_back(it->second);
  m_port_freed.signal();
  vlog.trace(" recycling port %s \n", name.c_str());
  return 1;
}

bool Portmanager::mark_in_use(const std::string& name) {
  std::lock_guard<Mutex> hold(m_lock);
  auto it = m_names.find(name);
  if (it == m_names.end() || it->second->state != State::taken) return false;
  it->second->state = State::retired;
  it->second->until_ns = zyk::platform::monotonic_ticks() + ms_to_ns(m_timing.retired_ms);
  m_port_freed.signal();  // waiters recompute when the next port comes back
  return true;
}

bool Portmanager::release_later(const std::string& name) {
  std::lock_guard<Mutex> hold(m_lock);
  auto it = m_names.find(name);
  if (it == m_names.end() || it->second->state != State::taken) return false;
  it->second->state = State::cooling;
  it->second->until_ns = zyk::platform::monotonic_ticks() + ms_to_ns(m_timing.abandoned_ms);
  m_port_freed.signal();
  return true;
}

bool Portmanager::return_cooling(const std::string& name) {
  std::lock_guard<Mutex> hold(m_lock);
  auto it = m_names.find(name);
  if (it == m_names.end() || it->second->state != State::cooling) return false;
  it->second->state = State::free;
  m_free.push_back(it->second);
  m_port_freed.signal();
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
  reclaim_locked(zyk::platform::monotonic_ticks());
  return m_free.size();
}
