// The shared rule for a place whose newcomer loses little by being turned away or kept waiting
// (the coordinator's places, its data ports): in a tie between the newcomer's origin and the
// origins holding most, only a caller past its grace is ended, and none within it is drawn. Where
// the newcomer's origin holds less than the most, or is at its own cap, the rule stands as it is.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/shared_place.h"

namespace zyk::place {

inline Choice choose_sparing_grace(const std::vector<Holder>& holders, Origin newcomer,
                                   const Limits& limits, uint64_t luck) {
  const Choice choice = choose(holders, newcomer, limits, luck);
  if (choice.make_way < 0) return choice;
  const Holder& going = holders[static_cast<size_t>(choice.make_way)];
  if (going.past_grace) return choice;
  const Census census(holders);
  const size_t own = census.held(newcomer) + 1;
  if (own > limits.per_origin || census.held(going.origin) > own) return choice;
  return Choice{};
}

}  // namespace zyk::place
