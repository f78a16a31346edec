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

bool is_local(uint32_t host_order) { return (host_order >> 24) == 127; }

int64_t ms_to_ns(long ms) { return int64_t{ms} * 1000000; }

coord_places::Stage stage_of(int stage) {
  switch (stage) {
    case Coord_place::waiting:
      return coord_places::Stage::waiting;
    case Coord_place::sender:
      return coord_places::Stage::sender;
    case Coord_place::pairing:
      return coord_places::Stage::pairing;
    default:
      return coord_places::Stage::greeting;
  }
}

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
    : m_limits(limits), m_hang_up(std::move(hang_up)) {
  if (!m_hang_up) m_hang_up = [](uint32_t cookie) { g_activelist.hang_up(cookie); };
}

Admission::Ticket Admission::admit(in_addr addr, int64_t local_user) {
  return admit(Peer_origin{ntohl(addr.s_addr), local_user});
}

Admission::Ticket Admission::admit(const Peer_origin& origin) {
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
      holders.push_back({e.origin, e.local, stage_of(e.place->stage.load()),
                         e.place->since_ns.load(), stays});
      entries.push_back(&e);
    }
    const bool local = is_local(origin.address);
    const uint64_t key = origin_key(origin);
    const coord_places::Choice choice = coord_places::choose(holders, {key, local}, rules, now);
    if (!choice.admit) {
      int from_origin = 0;
      for (const Entry& e : m_entries) from_origin += e.origin == key;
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
    m_entries.push_back(Entry{key, local, place});
  }
  // Outside the lock: hanging up takes the caller's write lock, which a send may hold.
  if (make_way) m_hang_up(make_way);
  return place;
}

void Admission::release(const Ticket& place) {
  std::lock_guard<Mutex> hold(m_lock);
  auto it = std::find_if(m_entries.begin(), m_entries.end(),
                         [&](const Entry& e) { return e.place == place; });
  if (it != m_entries.end()) m_entries.erase(it);
}

void Admission::report_locked(const Peer_origin& origin, int from_origin) {
  const zyk::log::paced report = vlog.every(std::chrono::milliseconds(kReportIntervalMs));
  char text[INET_ADDRSTRLEN] = "?";
  const in_addr addr{htonl(origin.address)};
  inet_ntop(AF_INET, &addr, text, sizeof text);
  const bool local = is_local(origin.address);
  report.always(
      "HBQ: coordinator full, turning a caller away (%d callers, %d from %s%s; limits %d in all, "
      "%d per address)\n",
      static_cast<int>(m_entries.size()), from_origin, local ? "this host, last " : "", text,
      m_limits.overall, m_limits.per_address);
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
