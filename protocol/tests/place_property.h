// Random crowds for any place's rule of who makes way: a place adapts a crowd of generic members
// (origin, stage, age) to its own holders and answers with its rule's choice; holds() checks, for
// many seeded crowds of 1 to 1000 origins, that
// - below its size, every newcomer within its origin's cap gets a place and nobody is ended;
// - with the place full, a newcomer whose origin holds less than the most (the newcomer counted)
//   gets a place, by an origin holding as much as any origin with a caller that may go;
// - a caller that may not go is never chosen, nor one of an origin holding less than the
//   newcomer's own;
// - a caller within its grace is never ended while one past its grace remains in an origin
//   holding as much as the ended one's;
// - an origin at its cap makes way only for itself.
//
// A place is any type with:
//   size_t places() const;                         // its size
//   size_t per_origin(uint64_t origin) const;      // that origin's cap
//   int stages() const;                            // stages 0 .. stages()-1
//   int64_t longest_age_ns() const;                // ages drawn from 0 to this
//   bool past_grace(const Member&) const;
//   bool may_go(const Member&, uint64_t newcomer) const;
//   zyk::place::Choice choose(const std::vector<Member>&, uint64_t newcomer, uint64_t luck) const;
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/shared_place.h"

namespace place_property {

struct Member {
  uint64_t origin;  // 1 .. origins of the crowd
  int stage;
  int64_t age_ns;
  bool leaving;  // already chosen to go
};

// What the rounds came to: how often each promise was put to the test.
struct Tally {
  int full = 0;           // rounds with the place full
  int promised = 0;       // of them, a newcomer holding less than the most
  int ties = 0;           // of them, a newcomer holding as much as the most
  int ended_in_grace = 0; // a caller within its grace ended (allowed only as the rule says)
};

namespace detail {

inline std::vector<Member> crowd(std::mt19937_64& rng, size_t size, size_t origins, int stages,
                                 int64_t longest_age_ns, double leaving,
                                 const std::function<size_t(uint64_t)>& cap) {
  std::vector<Member> out;
  std::unordered_map<uint64_t, size_t> held;
  // Loud and quiet origins: each member from the first 1..origins, so low numbers hold more; or
  // any origin alike; or the origins in turn, so that they hold as much as one another.
  const int kind = static_cast<int>(rng() % 3);
  for (size_t tries = 0; out.size() < size && tries < size * 8; ++tries) {
    const uint64_t span = kind == 0 ? 1 + rng() % origins : origins;
    const uint64_t origin = kind == 2 ? 1 + tries % origins : 1 + rng() % span;
    if (held[origin] >= cap(origin)) continue;
    ++held[origin];
    const int stage = static_cast<int>(rng() % static_cast<uint64_t>(stages));
    const int64_t age = static_cast<int64_t>(rng() % static_cast<uint64_t>(longest_age_ns + 1));
    const bool going = std::uniform_real_distribution<double>(0, 1)(rng) < leaving;
    out.push_back({origin, stage, age, going});
  }
  return out;
}

}  // namespace detail

template <class Place>
::testing::AssertionResult holds(const Place& place, uint64_t seed, int rounds,
                                 Tally* tally = nullptr) {
  std::mt19937_64 rng(seed);
  Tally t;
  const auto cap = [&](uint64_t o) { return place.per_origin(o); };
  for (int round = 0; round < rounds; ++round) {
    const size_t origins = 1 + rng() % 1000;
    const bool full = rng() % 4 != 0;
    const size_t size = full ? place.places() : rng() % place.places();
    const double leaving = (rng() % 3) * 0.1;
    const std::vector<Member> members = detail::crowd(rng, size, origins, place.stages(),
                                                      place.longest_age_ns(), leaving, cap);
    const uint64_t newcomer = 1 + rng() % (origins + 1);
    const zyk::place::Choice choice = place.choose(members, newcomer, rng());

    std::unordered_map<uint64_t, size_t> held;
    for (const Member& m : members) ++held[m.origin];
    const auto count = [&](uint64_t o) { return held[o] + (o == newcomer ? 1 : 0); };
    const size_t own = count(newcomer);
    const bool at_cap = own > place.per_origin(newcomer);
    const auto fail = [&](const char* what) {
      return ::testing::AssertionFailure()
             << what << " (seed " << seed << ", round " << round << ", " << members.size()
             << " holders, newcomer " << newcomer << " holding " << own << ")";
    };

    if (choice.make_way >= static_cast<int>(members.size())) return fail("no such holder");
    if (choice.make_way >= 0 && !choice.admit) return fail("ended one for a newcomer turned away");
    const Member* ended = choice.make_way >= 0 ? &members[static_cast<size_t>(choice.make_way)]
                                               : nullptr;
    if (ended && !place.may_go(*ended, newcomer)) return fail("ended one that may not go");
    if (ended && count(ended->origin) < own) return fail("ended one of an origin holding less");
    if (at_cap) {
      bool own_may_go = false;
      for (const Member& m : members) own_may_go |= m.origin == newcomer && place.may_go(m, newcomer);
      if (ended && ended->origin != newcomer) return fail("an origin at its cap ended another's");
      if (own_may_go != choice.admit) return fail("at its cap: admitted unless its own may go");
      continue;
    }
    if (members.size() < place.places()) {
      if (!choice.admit || ended) return fail("room left, yet not simply admitted");
      continue;
    }
    ++t.full;
    if (choice.admit && !ended) return fail("admitted to a full place with nobody ended");
    size_t top = 0;  // the most any origin holds that has a caller who may go
    for (const Member& m : members) {
      if (place.may_go(m, newcomer)) top = std::max(top, count(m.origin));
    }
    if (top > own) {
      ++t.promised;
      if (!choice.admit) return fail("a newcomer holding less than the most turned away");
      if (count(ended->origin) != top) return fail("made way by an origin not holding most");
    } else if (top == own) {
      ++t.ties;
    }
    if (ended && !place.past_grace(*ended)) {
      ++t.ended_in_grace;
      for (const Member& m : members) {
        if (place.may_go(m, newcomer) && place.past_grace(m) &&
            count(m.origin) >= count(ended->origin)) {
          return fail("ended one in its grace while one past it remains");
        }
      }
    }
  }
  if (tally) *tally = t;
  return ::testing::AssertionSuccess();
}

}  // namespace place_property
