#include "coordinator/places.h"

#include <algorithm>
#include <map>

namespace coord_places {

namespace {

// Rank of a holder within its origin: lower makes way first; -1 never.
int rank(const Holder& h, const Rules& rules, int64_t now_ns) {
  if (h.leaving) return -1;
  const int64_t age = now_ns - h.since_ns;
  switch (h.stage) {
    case Stage::greeting:
      return age >= rules.greeting_grace_ns ? 0 : -1;
    case Stage::waiting:
      return age >= rules.viewer_idle_ns ? 1 : -1;
    case Stage::sender:
      return age >= rules.sender_idle_ns ? 2 : -1;
    case Stage::pairing:
      return -1;
  }
  return -1;
}

// The holder of origin that makes way first: lowest rank, then oldest; -1 when none may.
int first_to_go(const std::vector<Holder>& holders, uint64_t origin, const Rules& rules,
                int64_t now_ns) {
  int best = -1;
  int best_rank = 0;
  for (size_t i = 0; i < holders.size(); ++i) {
    const Holder& h = holders[i];
    if (h.origin != origin) continue;
    const int r = rank(h, rules, now_ns);
    if (r < 0) continue;
    if (best < 0 || r < best_rank || (r == best_rank && h.since_ns < holders[best].since_ns)) {
      best = static_cast<int>(i);
      best_rank = r;
    }
  }
  return best;
}

}  // namespace

Choice choose(const std::vector<Holder>& holders, const Newcomer& newcomer, const Rules& rules,
              int64_t now_ns) {
  std::map<uint64_t, int> held;
  std::map<uint64_t, bool> local_origin;
  for (const Holder& h : holders) {
    ++held[h.origin];
    local_origin[h.origin] = h.local;
  }
  const int own = held.count(newcomer.origin) ? held[newcomer.origin] : 0;
  const int cap = newcomer.local ? rules.per_local_user : rules.per_address;
  const int room = rules.overall - (newcomer.local ? 0 : rules.local_reserve);
  const int total = static_cast<int>(holders.size());

  Choice choice;
  if (own >= cap) {
    choice.make_way = first_to_go(holders, newcomer.origin, rules, now_ns);
    choice.admit = choice.make_way >= 0;
    return choice;
  }
  if (total < room) {
    choice.admit = true;
    return choice;
  }
  // Full: origins by what they hold, most first, the newcomer counted in its own.
  std::vector<std::pair<int, uint64_t>> order;
  for (const auto& [origin, count] : held) {
    if (origin == newcomer.origin) continue;
    if (!newcomer.local && local_origin[origin]) continue;  // the host's reserve
    if (count > own + 1) order.emplace_back(count, origin);
  }
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  order.emplace_back(own + 1, newcomer.origin);
  for (const auto& entry : order) {
    const int way = first_to_go(holders, entry.second, rules, now_ns);
    if (way >= 0) {
      choice.admit = true;
      choice.make_way = way;
      return choice;
    }
  }
  return choice;
}

}  // namespace coord_places
