#include "coordinator/places.h"

#include <algorithm>

#include "protocol/place_ties.h"

namespace coord_places {

int rank(Stage stage) {
  switch (stage) {
    case Stage::greeting:
      return 0;
    case Stage::waiting:
    case Stage::sender:  // no viewer has joined it lately: as idle as an unpaired viewer
      return 1;
    case Stage::pairing:
      return 2;
  }
  return 2;
}

bool past_grace(const Holder& h, const Rules& rules) {
  switch (h.stage) {
    case Stage::greeting:
      return h.age_ns >= rules.greeting_grace_ns;
    case Stage::waiting:
      return h.age_ns >= rules.viewer_idle_ns;
    case Stage::sender:
      return h.age_ns >= rules.sender_idle_ns;
    case Stage::pairing:
      return false;  // the pool bounds a pairing's time
  }
  return false;
}

zyk::place::Choice choose(const std::vector<Holder>& holders, zyk::place::Origin newcomer,
                          const Rules& rules, uint64_t luck) {
  const bool local = zyk::place::is_local(newcomer);
  size_t local_held = 0;
  for (const Holder& h : holders) local_held += zyk::place::is_local(h.origin);
  // Remote newcomers see the reserve as taken: while local callers hold no more than it, they
  // meet only the remote callers, in the places above it.
  const bool beside_reserve =
      !local && local_held <= static_cast<size_t>(std::max(rules.local_reserve, 0));
  std::vector<zyk::place::Holder> seen;
  std::vector<int> index;
  seen.reserve(holders.size());
  index.reserve(holders.size());
  for (size_t i = 0; i < holders.size(); ++i) {
    const Holder& h = holders[i];
    if (beside_reserve && zyk::place::is_local(h.origin)) continue;
    seen.push_back({h.origin, rank(h.stage), past_grace(h, rules), h.leaving});
    index.push_back(static_cast<int>(i));
  }
  const int room = beside_reserve ? rules.overall - rules.local_reserve : rules.overall;
  const int cap = local ? rules.per_local_user : rules.per_address;
  const zyk::place::Limits limits{static_cast<size_t>(std::max(room, 0)),
                                  static_cast<size_t>(std::max(cap, 0))};
  zyk::place::Choice choice = zyk::place::choose_sparing_grace(seen, newcomer, limits, luck);
  if (choice.make_way >= 0) choice.make_way = index[static_cast<size_t>(choice.make_way)];
  return choice;
}

}  // namespace coord_places
