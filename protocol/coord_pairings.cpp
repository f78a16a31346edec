// The coordinator's ledger of pairings in progress and of "Approve " requests waiting for a port.
#include "protocol/coord_pairings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/zyk_common.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "protocol/activelist.h"
#include "protocol/caller.h"
#include "protocol/callerlist.h"
#include "protocol/globals.h"
#include "protocol/messages.h"
#include "protocol/portmanager.h"
#include "protocol/shared_place.h"

static const zyk::log vlog("protocol.coord_pairings");

namespace {

// How often the ledger's thread looks again while requests wait, should a wake-up be missed.
constexpr long kPendingRecheckMs = 1000;
// How long waking a sender's listener may take: on this host a connection is made at once, or
// refused when nobody listens.
constexpr int64_t kKnockMs = 100;

int64_t ms_to_ns(long ms) { return int64_t{ms} * 1000000; }

// The one record of what the senders of this host have retired, whatever their user.
constexpr uint64_t kAllLocalUsers = zyk::place::kCoarseBit | zyk::place::kLocalBit | 0xffffffffu;

// A connection to a sender's listener on port, closed at once: the servicer accepts it, closes
// its listener and fails the key check, so the port can be bound again.
void knock(int port) {
  namespace net = zyk::platform::net;
  const int fd = net::tcp_socket();
  if (fd < 0) return;
  net::set_nonblocking(fd);
  int woken = net::connect_to(fd, in_addr{htonl(INADDR_LOOPBACK)}, port) == 0;
  if (!woken && errno == EINPROGRESS) {
    woken = net::wait_ready(fd, POLLOUT, net::deadline_after_ms(kKnockMs));
  }
  vlog.trace("waking the listener on port %d: %d\n", port, woken);
  net::close_socket(fd);
}

}  // namespace

Coord_pairings::Coord_pairings(Portmanager& pool, Callerlist& callers, Ended ended)
    : m_pool(pool), m_callers(callers), m_ended(std::move(ended)) {}

void Coord_pairings::finish(const After& after) {
  // Hanging up takes the viewer's write lock, which a send may hold.
  for (uint32_t viewer : after.hang_up) m_callers.hang_up(viewer);
  if (!m_ended) return;
  for (const std::string& conf_id : after.ended) m_ended(conf_id);
}

bool Coord_pairings::parties_live_locked(const Request& r) {
  return m_callers.live(r.sender, &r.conf_id, kSender) &&
         m_callers.live(r.viewer, &r.conf_id, kRemoteseat);
}

bool Coord_pairings::is_pairing_locked(uint32_t sender, uint32_t viewer,
                                       const std::string& port) const {
  auto it = m_issued.find(port);
  return it != m_issued.end() && it->second.sender == sender && it->second.viewer == viewer;
}

void Coord_pairings::abandon_locked(std::map<std::string, Pairing>::iterator it, After* after) {
  after->ended.push_back(it->second.conf_id);
  // A sender's servicer binds its port once: one that said it listens will only close it.
  if (!m_pool.release_later(it->first, it->second.sender_listening)) return;
  if (it->second.sender_listening) {
    // The ledger's thread knocks, so that no dispatcher waits for a connection; the pool's
    // event, set by the release, wakes it when it waits for a port.
    m_to_knock.push_back(std::stoi(it->first));
    ensure_thread_locked();
    m_wake.signal();
  }
  if (it->second.viewer_connected) {
    m_connected_cooling[it->first] = Parties{it->second.sender, it->second.viewer};
  }
}

Coord_pairings::Request Coord_pairings::request_locked(uint32_t sender, uint32_t viewer,
                                                       const std::string& conf_id) {
  return Request{sender, viewer, conf_id, m_callers.origin(viewer)};
}

uint64_t Coord_pairings::origin_key_locked(const Peer_origin& origin) const {
  if (m_loopback_by_address) return origin.address;
  return zyk::place::origin_of_peer(origin.address, origin.local_user);
}

int Coord_pairings::held_locked(const Peer_origin& origin) const {
  const uint64_t key = origin_key_locked(origin);
  int held = 0;
  for (const auto& [port, pairing] : m_issued) held += pairing.viewer_origin == key;
  return held;
}

bool Coord_pairings::room_locked(const Peer_origin& origin) {
  return held_locked(origin) < m_ports_per_address;
}

int Coord_pairings::ports_held(const Peer_origin& origin) {
  std::lock_guard<Mutex> hold(m_lock);
  const int held = held_locked(origin);
  return held < m_ports_per_address ? held : -1;
}

uint64_t Coord_pairings::viewer_origin(const Peer_origin& origin) {
  std::lock_guard<Mutex> hold(m_lock);
  return origin_key_locked(origin);
}

int Coord_pairings::take_back(const std::vector<Port_holder>& pairings, uint64_t newcomer,
                              int per_origin, uint64_t luck) {
  std::vector<zyk::place::Holder> holders;
  holders.reserve(pairings.size());
  for (const Port_holder& p : pairings) {
    holders.push_back({p.origin, p.viewer_connected ? 1 : 0, p.age_ns >= ms_to_ns(kPairingGraceMs),
                       false});
  }
  // No port is free: the place is full at the pairings in progress.
  const zyk::place::Choice choice = zyk::place::choose(
      holders, newcomer, {holders.size(), static_cast<size_t>(std::max(per_origin, 0))}, luck);
  if (!choice.admit || choice.make_way < 0) return -1;
  // A request can wait for a port where a caller cannot wait for a place: where the newcomer's
  // origin ties with the most, nothing is taken back, so a crowd of a few origins does not
  // churn through its own pairings (each one a listener the sender opens and is woken from).
  const zyk::place::Census census(holders);
  const size_t way = static_cast<size_t>(choice.make_way);
  if (census.held(holders[way].origin) <= census.held(newcomer) + 1) return -1;
  return choice.make_way;
}

bool Coord_pairings::take_back_locked(const Request& request, After* after) {
  const int64_t now = zyk::platform::monotonic_ticks();
  std::vector<Port_holder> pairings;
  std::vector<std::map<std::string, Pairing>::iterator> at;
  pairings.reserve(m_issued.size());
  at.reserve(m_issued.size());
  for (auto it = m_issued.begin(); it != m_issued.end(); ++it) {
    pairings.push_back(
        {it->second.viewer_origin, it->second.viewer_connected, now - it->second.issued_ns});
    at.push_back(it);
  }
  const int way = take_back(pairings, origin_key_locked(request.viewer_origin),
                            m_ports_per_address, m_luck());
  if (way < 0) return false;
  auto it = at[static_cast<size_t>(way)];
  vlog.trace("no free port: the pairing on port %s gives it back\n", it->first.c_str());
  abandon_locked(it, after);
  after->hang_up.push_back(it->second.viewer);
  m_issued.erase(it);
  return true;
}

bool Coord_pairings::room_for(const Peer_origin& origin) {
  std::lock_guard<Mutex> hold(m_lock);
  return room_locked(origin);
}

void Coord_pairings::set_ports_per_address(int ports, bool loopback_by_address) {
  std::lock_guard<Mutex> hold(m_lock);
  m_ports_per_address = ports;
  m_loopback_by_address = loopback_by_address;
}

// The liveness check and the record are made under the ledger lock, and a Caller leaves the
// Callerlist before gone() runs for it, so a pairing is either refused here or released there.
std::optional<std::string> Coord_pairings::issue_locked(Request& request, bool may_queue,
                                                        After* after) {
  if (!parties_live_locked(request)) {
    vlog.trace("no pairing for a caller that is not in the conference\n");
    after->ended.push_back(request.conf_id);
    return std::nullopt;
  }
  const bool room = room_locked(request.viewer_origin);
  // First come, first served: a new request does not take a port that came back for one that
  // waits (with room) before it.
  const bool behind = may_queue && std::any_of(m_pending.begin(), m_pending.end(),
                                               [this](const Request& r) {
                                                 return room_locked(r.viewer_origin);
                                               });
  const char* port = room && !behind ? m_pool.try_pop() : nullptr;
  if (port) {
    const int64_t now = zyk::platform::monotonic_ticks();
    m_issued[port] = Pairing{request.sender,
                             request.viewer,
                             now + ms_to_ns(m_pool.timing().pairing_ms),
                             request.conf_id,
                             origin_key_locked(request.viewer_origin),
                             false,
                             request.retired,
                             now};
    m_connected_cooling.erase(port);
    m_retire_charges.erase(port);
    ensure_thread_locked();
    m_wake.signal();
    return std::string(port);
  }
  if (room && !request.took_back) request.took_back = take_back_locked(request, after);
  if (may_queue) {
    m_pending.push_back(request);
    ensure_thread_locked();
    m_wake.signal();
  }
  return std::nullopt;
}

void Coord_pairings::ensure_thread_locked() {
  if (!m_thread_started) m_thread_started = zyk::platform::start_detached([this] { run(); });
}

void Coord_pairings::nominated(uint32_t sender, uint32_t viewer, const std::string& conf_id) {
  std::lock_guard<Mutex> hold(m_lock);
  const int64_t deadline =
      zyk::platform::monotonic_ticks() + int64_t{m_pool.timing().pairing_ms} * 1000000;
  m_nominated[viewer] = Nomination{sender, deadline, conf_id};
  ensure_thread_locked();
  m_wake.signal();
}

std::optional<std::string> Coord_pairings::approve(uint32_t sender, uint32_t viewer,
                                                   const std::string& conf_id, bool* known) {
  After after;
  std::optional<std::string> port;
  if (known) *known = false;
  {
    std::lock_guard<Mutex> hold(m_lock);
    // Only a viewer nominated to this sender, and not yet given up on, can be approved.
    auto nomination = m_nominated.find(viewer);
    if (nomination == m_nominated.end() || nomination->second.sender != sender) {
      vlog.trace("dropping an Approve for a viewer not nominated to this sender\n");
      return std::nullopt;
    }
    if (known) *known = true;
    m_nominated.erase(nomination);
    Request request = request_locked(sender, viewer, conf_id);
    port = issue_locked(request, true, &after);
  }
  finish(after);
  return port;
}

bool Coord_pairings::listening(uint32_t sender, uint32_t viewer, const std::string& port) {
  std::lock_guard<Mutex> hold(m_lock);
  if (!is_pairing_locked(sender, viewer, port)) return false;
  m_issued[port].sender_listening = true;
  return true;
}

Coord_pairings::Port_verdict Coord_pairings::judge_port_in_use(const Port_claim& claim) {
  if (!claim.port_held) return Port_verdict::ignore;
  if (claim.retired_by_origin >= kRetiredPerOrigin) return Port_verdict::return_and_end;
  if (claim.retired_for_pairing >= kRetiresPerPairing) return Port_verdict::retire_and_end;
  return Port_verdict::retire_and_reissue;
}

void Coord_pairings::set_port_probe(std::function<bool(int port)> probe) {
  std::lock_guard<Mutex> hold(m_lock);
  m_port_probe = probe ? std::move(probe) : Portmanager::port_held;
  m_pool.set_probe(m_port_probe);
}

std::optional<std::string> Coord_pairings::port_in_use(uint32_t sender, uint32_t viewer,
                                                       const std::string& port,
                                                       const std::string& conf_id,
                                                       bool* known) {
  After after;
  std::optional<std::string> issued;
  if (known) *known = false;
  {
    std::lock_guard<Mutex> hold(m_lock);
    if (!is_pairing_locked(sender, viewer, port)) return std::nullopt;
    // Every user of this host shares its ports: their retirements count together.
    uint64_t origin = origin_key_locked(m_callers.origin(sender));
    if (zyk::place::is_local(origin)) origin = kAllLocalUsers;
    const int64_t now = zyk::platform::monotonic_ticks();
    int retired_by_origin = 0;
    for (auto it = m_retire_charges.begin(); it != m_retire_charges.end();) {
      if (it->second.until_ns <= now) {
        it = m_retire_charges.erase(it);
        continue;
      }
      retired_by_origin += it->second.origin == origin;
      ++it;
    }
    auto pairing = m_issued.find(port);
    const Port_verdict verdict = judge_port_in_use(
        {m_port_probe(std::stoi(port)), retired_by_origin, pairing->second.retired});
    if (verdict == Port_verdict::ignore) {
      vlog.every_second().trace("a port said to be in use is free: not retired\n");
      return std::nullopt;
    }
    if (known) *known = true;
    const int retired = pairing->second.retired + 1;
    m_issued.erase(pairing);
    if (verdict == Port_verdict::return_and_end) {
      m_pool.recycle(port);
    } else {
      m_pool.mark_in_use(port);
      m_retire_charges[port] = Charge{origin, now + ms_to_ns(m_pool.timing().retired_ms)};
    }
    if (verdict == Port_verdict::retire_and_reissue) {
      Request request = request_locked(sender, viewer, conf_id);
      request.retired = retired;
      issued = issue_locked(request, true, &after);
    } else {
      after.hang_up.push_back(viewer);
      after.ended.push_back(conf_id);
    }
  }
  finish(after);
  return issued;
}

bool Coord_pairings::connected(uint32_t viewer, uint32_t sender, const std::string& port) {
  std::lock_guard<Mutex> hold(m_lock);
  if (!is_pairing_locked(sender, viewer, port)) return false;
  m_issued[port].viewer_connected = true;
  return true;
}

void Coord_pairings::failed(uint32_t viewer) {
  After after;
  {
    std::lock_guard<Mutex> hold(m_lock);
    for (auto it = m_issued.begin(); it != m_issued.end();) {
      if (it->second.viewer == viewer) {
        abandon_locked(it, &after);
        it = m_issued.erase(it);
      } else {
        ++it;
      }
    }
  }
  finish(after);
}

bool Coord_pairings::sender_happy(uint32_t sender, uint32_t viewer, const std::string& port) {
  std::string conf_id;
  {
    std::lock_guard<Mutex> hold(m_lock);
    if (!is_pairing_locked(sender, viewer, port)) {
      auto late = m_connected_cooling.find(port);
      if (late != m_connected_cooling.end() && late->second.sender == sender &&
          late->second.viewer == viewer) {
        m_connected_cooling.erase(late);
        m_pool.return_cooling(port);
      }
      return false;
    }
    conf_id = m_issued[port].conf_id;
    m_issued.erase(port);
    m_pool.recycle(port);
  }
  finish(After{{conf_id}, {}});
  return true;
}

void Coord_pairings::gone(uint32_t cookie) {
  After after;
  std::vector<std::string>& ended = after.ended;
  {
    std::lock_guard<Mutex> hold(m_lock);
    for (auto it = m_issued.begin(); it != m_issued.end();) {
      if (it->second.sender == cookie || it->second.viewer == cookie) {
        abandon_locked(it, &after);
        it = m_issued.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = m_nominated.begin(); it != m_nominated.end();) {
      if (it->first == cookie || it->second.sender == cookie) {
        ended.push_back(it->second.conf_id);
        it = m_nominated.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = m_pending.begin(); it != m_pending.end();) {
      if (it->sender == cookie || it->viewer == cookie) {
        ended.push_back(it->conf_id);
        it = m_pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  finish(after);
}

size_t Coord_pairings::in_progress() {
  std::lock_guard<Mutex> hold(m_lock);
  return m_issued.size();
}

size_t Coord_pairings::pending() {
  std::lock_guard<Mutex> hold(m_lock);
  return m_pending.size();
}

// Serves waiting requests in order while ports are free, passing over those whose viewer's
// address has no room now; each "Listen " goes out after the ledger lock is released, through the
// Callerlist, which finds the sender only while it lives.
void Coord_pairings::serve_pending() {
  while (true) {
    Request request;
    std::string port;
    After after;
    bool served;
    {
      std::lock_guard<Mutex> hold(m_lock);
      auto next = std::find_if(m_pending.begin(), m_pending.end(), [this](const Request& r) {
        return !parties_live_locked(r) || room_locked(r.viewer_origin);
      });
      if (next == m_pending.end()) return;
      std::optional<std::string> issued = issue_locked(*next, false, &after);
      served = issued || !parties_live_locked(*next);
      request = *next;
      if (served) m_pending.erase(next);
      port = issued ? *issued : std::string();
    }
    finish(after);
    if (!served) return;  // still no free port
    if (port.empty()) continue;
    vlog.trace("port is %x %s\n", static_cast<unsigned>(std::stoi(port)), port.c_str());
    m_callers.forward(request.sender, compose_message(kListen, request.viewer, port.c_str()),
                      &request.conf_id, kSender);
  }
}

long Coord_pairings::expire_overdue() {
  After after;
  int64_t next = -1;
  {
    std::lock_guard<Mutex> hold(m_lock);
    const int64_t now = zyk::platform::monotonic_ticks();
    for (auto it = m_issued.begin(); it != m_issued.end();) {
      if (it->second.deadline_ns <= now) {
        vlog.trace("pairing on port %s not confirmed in time: abandoned\n", it->first.c_str());
        abandon_locked(it, &after);
        after.hang_up.push_back(it->second.viewer);
        it = m_issued.erase(it);
      } else {
        const int64_t left = it->second.deadline_ns - now;
        if (next < 0 || left < next) next = left;
        ++it;
      }
    }
    for (auto it = m_nominated.begin(); it != m_nominated.end();) {
      if (it->second.deadline_ns <= now) {
        vlog.trace("nomination of %08x not approved in time: abandoned\n", it->first);
        after.hang_up.push_back(it->first);
        after.ended.push_back(it->second.conf_id);
        it = m_nominated.erase(it);
      } else {
        const int64_t left = it->second.deadline_ns - now;
        if (next < 0 || left < next) next = left;
        ++it;
      }
    }
  }
  finish(after);
  return next < 0 ? -1 : static_cast<long>(next / 1000000) + 1;
}

void Coord_pairings::knock_listeners() {
  std::vector<int> ports;
  {
    std::lock_guard<Mutex> hold(m_lock);
    ports.swap(m_to_knock);
  }
  for (int port : ports) knock(port);
}

void Coord_pairings::run() {
  while (true) {
    knock_listeners();
    serve_pending();
    const long next_deadline_ms = expire_overdue();
    bool waiting;
    {
      std::lock_guard<Mutex> hold(m_lock);
      if (!m_to_knock.empty()) continue;
      waiting = !m_pending.empty();
    }
    if (waiting) {
      long wait_ms = kPendingRecheckMs;
      if (next_deadline_ms >= 0 && next_deadline_ms < wait_ms) wait_ms = next_deadline_ms;
      m_pool.wait_for_port(wait_ms);
    } else {
      m_wake.wait(next_deadline_ms < 0 ? Event::kInfinite : next_deadline_ms);
    }
  }
}

Coord_pairings& coord_pairings() {
  // Made on first use, in the coordinator process only; its thread may outlive exit's
  // destructors, so it is never destroyed.
  static Coord_pairings& ledger = [] () -> Coord_pairings& {
    auto* made = new Coord_pairings(g_portmanager, g_callerlist, [](const std::string& conf_id) {
      g_activelist.pairing_ended(conf_id);
    });
    made->set_port_probe(Portmanager::port_held);  // the senders' host is this one
    return *made;
  }();
  return ledger;
}
