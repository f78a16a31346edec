#include "coordinator/admission.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "common/log.h"
#include "platform/clock.h"

static const zyk::log vlog("coordinator.admission");

namespace {

// Callers at once, whatever the descriptor limit: two threads each, and a pairing thread per
// conference, stay well within what the machine gives a process.
constexpr int kMostCallers = 768;
// Descriptors the coordinator needs besides its callers' sockets: standard streams, the listener,
// the log file, and room for what the runtime opens.
constexpr int kOtherDescriptors = 64;
// Viewers behind one address (a NAT, a terminal server) rarely number more than a few; below the
// default pool of 20 data ports, so one address cannot hold all of them with viewers that idle.
constexpr int kPerAddress = 16;
constexpr int kLocalReserve = 64;
// At most one line about turned-away callers per interval.
constexpr int64_t kReportIntervalMs = 10000;

bool is_local(uint32_t host_order) { return (host_order >> 24) == 127; }

}  // namespace

Admission::Limits Admission::default_limits() {
  int overall = kMostCallers;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const long usable = static_cast<long>(limit.rlim_cur) - kOtherDescriptors;
    overall = static_cast<int>(std::clamp<long>(usable, 1, kMostCallers));
  }
  return Limits{overall, std::min(kPerAddress, overall),
                std::min(kLocalReserve, overall / 4)};
}

Admission::Admission(const Limits& limits) : m_limits(limits) {}

bool Admission::admit(in_addr addr) { return admit(addr, {}); }

bool Admission::admit(in_addr addr, const std::function<bool()>& make_room) {
  const uint32_t host = ntohl(addr.s_addr);
  std::unique_lock<Mutex> hold(m_lock);
  const bool local = is_local(host);
  const int from_address = local ? m_local : m_per_address[host];
  const bool address_full = !local && from_address >= m_limits.per_address;
  const bool overall_full =
      m_total >= m_limits.overall - (local ? 0 : m_limits.local_reserve);
  if (address_full || overall_full) {
    bool made = false;
    if (!address_full && make_room) {
      hold.unlock();
      made = make_room();
      hold.lock();
    }
    if (!made) {
      report_locked(addr, local ? m_local : m_per_address[host]);
      if (!local && m_per_address[host] == 0) m_per_address.erase(host);
      return false;
    }
  }
  if (local) {
    ++m_local;
  } else {
    ++m_per_address[host];
  }
  ++m_total;
  return true;
}

void Admission::release(in_addr addr) {
  const uint32_t host = ntohl(addr.s_addr);
  std::lock_guard<Mutex> hold(m_lock);
  if (is_local(host)) {
    if (m_local > 0) --m_local;
  } else {
    auto it = m_per_address.find(host);
    if (it == m_per_address.end()) return;
    if (--it->second <= 0) m_per_address.erase(it);
  }
  if (m_total > 0) --m_total;
}

void Admission::report_locked(in_addr addr, int from_address) {
  const zyk::log::paced report = vlog.every(std::chrono::milliseconds(kReportIntervalMs));
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &addr, text, sizeof text);
  const bool local = is_local(ntohl(addr.s_addr));
  report.always(
      "HBQ: coordinator full, turning a caller away (%d callers, %d from %s%s; limits %d in all, "
      "%d per address)\n",
      m_total, from_address, local ? "this host, last " : "", text, m_limits.overall,
      m_limits.per_address);
}

void Admission::set_limits(const Limits& limits) {
  std::lock_guard<Mutex> hold(m_lock);
  m_limits = limits;
}

int Admission::served() {
  std::lock_guard<Mutex> hold(m_lock);
  return m_total;
}

Admission& coordinator_admission() {
  // Servicer threads release into it until the process ends: never destroyed.
  static Admission& admission = *new Admission(Admission::default_limits());
  return admission;
}
