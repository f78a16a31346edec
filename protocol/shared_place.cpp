/*
 * Implements the shared admission rule: peer_of and origin_of turn an accepted socket into an
 * origin, Census counts holders per origin, and choose picks which holder, if any, makes way for a
 * newcomer. choose tests in order the per-origin cap, then free room, then an origin holding more
 * than the newcomer's own, and last a tie handed to break_tie. Within the level that makes way,
 * least_useful takes a past-grace holder first, then the lowest rank, and draws among equals from
 * luck. Recent_ages is a bounded map of the ages callers of each origin had when they went.
 */
#include "protocol/shared_place.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "platform/net.h"

namespace zyk::place {

namespace net = zyk::platform::net;

bool peer_of(int sock, uint32_t* address, int64_t* local_user) {
  sockaddr_in peer{};
  if (!net::peer_address(sock, &peer)) return false;
  *address = ntohl(peer.sin_addr.s_addr);
  uint32_t user = 0;
  // The local user is asked for only on a loopback address; a remote peer, or a local one whose
  // user cannot be read, keeps -1, which origin_of_peer maps to kUnknownLocalUser when the address
  // is loopback.
  const bool known = is_loopback(*address) && net::local_peer_user(sock, &user);
  *local_user = known ? int64_t{user} : -1;
  return true;
}

bool origin_of(int sock, Origin* out) {
  uint32_t address = 0;
  int64_t user = -1;
  if (!peer_of(sock, &address, &user)) return false;
  *out = origin_of_peer(address, user);
  return true;
}

Census::Census(const std::vector<Holder>& holders) : m_total(holders.size()) {
  m_held.reserve(holders.size());
  // m_total counts every holder, leaving ones too; m_held gets one entry per distinct origin.
  for (const Holder& h : holders) ++m_held[h.origin];
}

size_t Census::held(Origin origin) const {
  auto it = m_held.find(origin);
  return it == m_held.end() ? 0 : it->second;
}

namespace {

// Scrambles luck so that luck values close together still give unrelated draws.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Past its grace before within it, then the lower rank.
bool goes_before(const Holder& a, const Holder& b) {
  if (a.past_grace != b.past_grace) return a.past_grace;
  return a.rank < b.rank;
}

// The holder among candidates that goes first; of equals, one by luck. -1 for no candidate.
int least_useful(const std::vector<Holder>& holders, const std::vector<int>& candidates,
                 uint64_t luck) {
  int best = -1;
  size_t equals = 0;
  for (int i : candidates) {
    // First pass: best is the candidate that goes first, and equals counts those tied with it
    // (neither goes before the other), reset to 1 whenever a new best appears. E.g. ranks 3, 1, 1,
    // all within grace: best is the first rank 1, equals 2.
    if (best < 0 || goes_before(holders[i], holders[best])) {
      best = i;
      equals = 1;
    } else if (!goes_before(holders[best], holders[i])) {
      ++equals;
    }
  }
  if (equals < 2) return best;
  // Second pass over the same candidates: those not tied with best are skipped and the draw-th
  // tied one is returned; with equals 2, draw is 0 or 1.
  size_t draw = mix(luck) % equals;
  for (int i : candidates) {
    if (goes_before(holders[best], holders[i]) || goes_before(holders[i], holders[best])) continue;
    if (draw-- == 0) return i;
  }
  return best;
}

// A negative index (no candidate) gives admit false, so the newcomer is turned away.
Choice made_way(int index) { return {index >= 0, index}; }

template <class Keep>
std::vector<int> may_go(const std::vector<Holder>& holders, Keep keep) {
  std::vector<int> out;
  for (int i = 0; i < static_cast<int>(holders.size()); ++i) {
    // Leaving holders count in the Census but are never offered as candidates.
    if (!holders[i].leaving && keep(holders[i])) out.push_back(i);
  }
  return out;
}

// The newcomer's origin holds as much as the most that may go (the newcomer counted): a caller
// past its grace goes; else one of the tied holders or the newcomer, drawn at random.
Choice break_tie(const std::vector<Holder>& holders, const std::vector<int>& tied, uint64_t luck) {
  std::vector<int> overdue;
  for (int i : tied) {
    if (holders[i].past_grace) overdue.push_back(i);
  }
  if (!overdue.empty()) return made_way(least_useful(holders, overdue, luck));
  if (tied.empty()) return {};
  // Each tied holder's slot and the newcomer get one equal share of luck; e.g. two tied holders: 0
  // or 1 picks that holder's origin, 2 turns the newcomer away.
  const size_t draw = luck % (tied.size() + 1);
  if (draw == tied.size()) return {};  // the newcomer is the one dropped
  const Origin drawn = holders[tied[draw]].origin;
  std::vector<int> of_drawn;
  for (int i : tied) {
    if (holders[i].origin == drawn) of_drawn.push_back(i);
  }
  // The drawn slot only names an origin; least_useful then picks among all tied holders of it,
  // with luck varied by a constant for that second draw.
  return made_way(least_useful(holders, of_drawn, luck ^ 0x5bd1e995u));
}

}  // namespace

Choice choose(const std::vector<Holder>& holders, Origin newcomer, const Limits& limits,
              uint64_t luck) {
  const Census census(holders);
  // E.g. per_origin 3: two holders of the newcomer's origin give own 3, which passes; three give
  // own 4, so one of its own must go, or admit is false when none may.
  const size_t own = census.held(newcomer) + 1;  // the newcomer counted
  if (own > limits.per_origin) {
    return made_way(least_useful(
        holders, may_go(holders, [&](const Holder& h) { return h.origin == newcomer; }), luck));
  }
  if (holders.size() < limits.total) return {true, -1};
  // The most any origin holds among those with a caller that may go, when above the newcomer's.
  size_t most = 0;
  for (const Holder& h : holders) {
    // Only origins with a holder that may go raise most, so an origin whose holders are all
    // leaving never sets the level.
    if (!h.leaving && census.held(h.origin) > most) most = census.held(h.origin);
  }
  // E.g. origins holding 5 and 2, newcomer's own 3 (two held plus itself): 5 > 3, so one of the
  // five goes.
  if (most > own) {
    return made_way(least_useful(
        holders, may_go(holders, [&](const Holder& h) { return census.held(h.origin) == most; }),
        luck));
  }
  // Here most <= own: the tie is the newcomer's origin (held own - 1) and every origin holding
  // exactly own.
  return break_tie(holders, may_go(holders, [&](const Holder& h) {
                     return h.origin == newcomer || census.held(h.origin) == own;
                   }),
                   luck);
}

void Recent_ages::went(Origin origin, int64_t age_ns, int64_t now_ns) {
  auto it = m_ages.find(origin);
  // Only a new origin at capacity evicts, the entry that went longest ago; updating a remembered
  // origin never does.
  if (it == m_ages.end() && m_ages.size() >= m_most && m_most > 0) {
    auto oldest = m_ages.begin();
    for (auto i = m_ages.begin(); i != m_ages.end(); ++i) {
      if (i->second.went_ns < oldest->second.went_ns) oldest = i;
    }
    m_ages.erase(oldest);
  }
  // A capacity of 0 remembers nothing; the eviction above is skipped for it by its m_most > 0
  // test.
  if (m_most == 0) return;
  m_ages[origin] = Age{age_ns, now_ns};
}

int64_t Recent_ages::age_of_newcomer(Origin origin, int64_t now_ns) const {
  auto it = m_ages.find(origin);
  // E.g. one went at age 5 s, 2 s ago, with keep 10 s: the newcomer starts at 7 s; past the keep
  // window, or for an unknown origin, at 0.
  if (it == m_ages.end() || now_ns - it->second.went_ns > m_keep_ns) return 0;
  return it->second.age_ns + (now_ns - it->second.went_ns);
}

}  // namespace zyk::place
