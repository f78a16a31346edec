#include "coordinator/admission.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "common/log.h"
#include "coordinator/places.h"
#include "platform/clock.h"
#include "protocol/activelist.h"
#include "protocol/caller.h"
#include "protocol/globals.h"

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
// How long a caller's age outlives it for the next caller of its origin, and for how many origins:
// longer than a crowd's pause between calls, and more origins than there are places.
constexpr int64_t kCarryAgeNs = int64_t{30} * 1000000000;
constexpr size_t kCarryAgeOrigins = 2048;

int64_t ms_to_ns(long ms) { return int64_t{ms} * 1000000; }

}  // namespace

Admission::Limits Admission::default_limits() {
  int overall = kMostCallers;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const long usable = static_cast<long>(limit.rlim_cur) - kOtherDescriptors;
    overall = static_cast<int>(std::clamp<long>(usable, 1, kMostCallers));
  }
  return Limits{overall, std::min(kPerAddress, overall), std::min(kLocalReserve, overall / 4),
                std::min(kPerLocalUser, overall)};
}

Admission::Admission(const Limits& limits, std::function<void(uint32_t)> hang_up)
    : m_limits(limits), m_hang_up(std::move(hang_up)), m_recent(kCarryAgeOrigins, kCarryAgeNs) {
  if (!m_hang_up) m_hang_up = [](uint32_t cookie) { g_activelist.hang_up(cookie); };
}

Admission::Ticket Admission::admit(in_addr addr, int64_t local_user) {
  return admit(zyk::place::origin_of_peer(ntohl(addr.s_addr), local_user));
}

Admission::Ticket Admission::admit(zyk::place::Origin origin) {
  const Caller::Limits times = Caller::limits();
  uint32_t make_way = 0;
  Ticket place;
  {
    std::lock_guard<Mutex> hold(m_lock);
    const int64_t now = zyk::platform::monotonic_ticks();
    const coord_places::Rules rules{m_limits.overall,
                                    m_limits.per_address,
                                    m_limits.per_local_user,
                                    m_limits.local_reserve,
                                    ms_to_ns(times.greeting_grace_ms),
                                    ms_to_ns(times.make_room_after_ms),
                                    ms_to_ns(times.sender_make_room_after_ms)};
    std::vector<coord_places::Holder> holders;
    std::vector<Entry*> entries;
    holders.reserve(m_entries.size());
    entries.reserve(m_entries.size());
    for (Entry& e : m_entries) {
      // One not yet made into a Caller has nothing to hang up, and was just greeted anyway.
      const bool stays = e.leaving || e.place->cookie.load() == 0;
      holders.push_back({e.origin, static_cast<coord_places::Stage>(e.place->stage.load()),
                         now - e.place->since_ns.load() + e.carried_ns, stays});
      entries.push_back(&e);
    }
    const zyk::place::Choice choice = coord_places::choose(holders, origin, rules, m_luck());
    if (!choice.admit) {
      int from_origin = 0;
      for (const Entry& e : m_entries) from_origin += e.origin == origin;
      report_locked(origin, from_origin);
      return nullptr;
    }
    if (choice.make_way >= 0) {
      Entry& way = *entries[static_cast<size_t>(choice.make_way)];
      way.leaving = true;
      make_way = way.place->cookie.load();
      vlog.trace("coordinator full: caller %08x makes way\n", make_way);
    }
    place = std::make_shared<Coord_place>();
    place->since_ns.store(now);
    m_entries.push_back(Entry{origin, place, m_recent.age_of_newcomer(origin, now)});
  }
  // Outside the lock: hanging up takes the caller's write lock, which a send may hold.
  if (make_way) m_hang_up(make_way);
  return place;
}

void Admission::release(const Ticket& place) {
  std::lock_guard<Mutex> hold(m_lock);
  auto it = std::find_if(m_entries.begin(), m_entries.end(),
                         [&](const Entry& e) { return e.place == place; });
  if (it == m_entries.end()) return;
  const int64_t now = zyk::platform::monotonic_ticks();
  m_recent.went(it->origin, now - it->place->since_ns.load() + it->carried_ns, now);
  m_entries.erase(it);
}

void Admission::report_locked(zyk::place::Origin origin, int from_origin) {
  const zyk::log::paced report = vlog.every(std::chrono::milliseconds(kReportIntervalMs));
  char text[INET_ADDRSTRLEN + 32] = "?";
  if (origin == zyk::place::kUnknownLocalUser) {
    std::snprintf(text, sizeof text, "this host, a user not told");
  } else if (zyk::place::is_local(origin)) {
    std::snprintf(text, sizeof text, "this host, user %u", static_cast<uint32_t>(origin));
  } else {
    const in_addr addr{htonl(static_cast<uint32_t>(origin))};
    inet_ntop(AF_INET, &addr, text, sizeof text);
  }
  report.always(
      "HBQ: coordinator full, turning a caller away (%d callers, %d from %s; limits %d in all, "
      "%d per address)\n",
      static_cast<int>(m_entries.size()), from_origin, text, m_limits.overall,
      m_limits.per_address);
}

void Admission::set_limits(const Limits& limits) {
  std::lock_guard<Mutex> hold(m_lock);
  m_limits = limits;
}

int Admission::served() {
  std::lock_guard<Mutex> hold(m_lock);
  return static_cast<int>(m_entries.size());
}

Admission& coordinator_admission() {
  // Servicer threads release into it until the process ends: never destroyed.
  static Admission& admission = *new Admission(Admission::default_limits());
  return admission;
}
