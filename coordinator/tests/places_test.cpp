// The rule of the coordinator's places: who is served, and who makes way for a newcomer, decided
// by origin first (local and remote together above the host's reserve) and only then by stage,
// with no age floor; and the same rule over random crowds of many origins.
#include "coordinator/places.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "protocol/tests/place_property.h"

namespace {

using coord_places::Holder;
using coord_places::Stage;

constexpr int64_t kSec = 1000000000;
// Remote addresses and local users, as origins.
constexpr uint64_t kA = 0x0a000001, kB = 0x0a000002, kC = 0x0a000003, kD = 0x0a000004;
constexpr uint64_t kUser1 = zyk::place::kLocalBit | 1000, kUser2 = zyk::place::kLocalBit | 1001;

const coord_places::Rules kRules{/*overall=*/8,          /*per_address=*/4,
                                 /*per_local_user=*/6,   /*local_reserve=*/2,
                                 /*greeting_grace_ns=*/kSec, /*viewer_idle_ns=*/10 * kSec,
                                 /*sender_idle_ns=*/60 * kSec};

// A holder of origin in stage for `age` seconds.
Holder h(uint64_t origin, Stage stage, int age, bool leaving = false) {
  return Holder{origin, stage, age * kSec, leaving};
}

// Outcomes: the index of the holder that makes way, kSimply admitted, kAway turned away.
constexpr int kSimply = -1;
constexpr int kAway = -2;

struct Row {
  const char* name;
  std::vector<Holder> holders;
  uint64_t newcomer;
  std::set<int> outcomes;  // any of these, whatever the luck
};

std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.name; }

class PlaceRule : public ::testing::TestWithParam<Row> {};

TEST_P(PlaceRule, Decides) {
  const Row& r = GetParam();
  for (uint64_t luck = 0; luck < 64; ++luck) {
    const zyk::place::Choice c = coord_places::choose(r.holders, r.newcomer, kRules, luck * 0x9e37);
    const int outcome = c.admit ? c.make_way : kAway;
    EXPECT_EQ(r.outcomes.count(outcome), 1u) << "luck " << luck << ": " << outcome;
  }
}

constexpr Stage G = Stage::greeting, W = Stage::waiting, S = Stage::sender, P = Stage::pairing;

const Row kRows[] = {
    {"room_left", {h(kA, W, 100)}, kB, {kSimply}},
    // An origin at its cap: only one of its own makes way, one past its grace first.
    {"own_cap_own_idle_viewer", {h(kA, W, 5), h(kA, W, 30), h(kA, W, 20), h(kA, P, 90)}, kA,
     {1, 2}},
    {"own_cap_no_age_floor_the_handshake_goes",
     {h(kA, W, 5), h(kA, P, 30), h(kA, S, 59), h(kA, G, 0)}, kA, {3}},
    {"own_cap_nobody_who_may_go",
     {h(kA, W, 5, true), h(kA, P, 30, true), h(kA, S, 59, true), h(kA, G, 0, true)}, kA, {kAway}},
    {"another_local_user_has_its_own_cap",
     {h(kUser1, S, 1), h(kUser1, S, 2), h(kUser1, S, 3), h(kUser1, S, 4), h(kUser1, S, 5),
      h(kUser1, S, 6)},
     kUser2, {kSimply}},
    // Full: the origin holding most makes way, whatever the stages of the others.
    {"full_the_biggest_origin_makes_way",
     {h(kUser1, S, 100), h(kUser1, S, 200), h(kUser1, S, 300), h(kUser1, S, 400),
      h(kUser1, S, 500), h(kB, W, 900), h(kC, W, 900), h(kUser2, S, 900)},
     kUser2, {0, 1, 2, 3, 4}},
    {"full_the_biggest_goes_though_nobody_is_past_grace",
     {h(kUser1, S, 1), h(kUser1, S, 2), h(kUser1, P, 300), h(kUser1, G, 0), h(kB, W, 50),
      h(kB, W, 40), h(kB, W, 60), h(kUser2, S, 900)},
     kC, {3}},
    // A tie with the newcomer's origin: one past its grace of the tied origins goes for certain.
    {"full_tie_ends_one_past_its_grace",
     {h(kUser1, W, 50), h(kUser1, W, 60), h(kUser1, W, 70), h(kUser2, W, 500), h(kUser2, W, 400),
      h(kB, P, 1), h(kC, P, 1), h(kA, P, 1)},
     kUser2, {0, 1, 2, 3, 4}},
    // Every origin holds one, all within their grace: nobody is ended for a newcomer that ties.
    {"full_tie_within_grace_turns_the_newcomer_away",
     {h(kA, W, 1), h(kB, W, 1), h(kC, W, 1), h(kD, W, 1), h(0x0a000005, W, 1),
      h(0x0a000006, W, 1)},
     0x0a000007, {kAway}},
    // Within an origin: past its grace first, then a stalled handshake, an unpaired viewer or a
    // sender nobody joined, a viewer being paired last.
    {"stage_after_grace",
     {h(kUser1, S, 900), h(kUser1, W, 800), h(kUser1, G, 2), h(kUser1, G, 0), h(kUser1, P, 999),
      h(kB, P, 1), h(kC, P, 1), h(kA, P, 1)},
     kUser2, {2}},
    {"unjoined_sender_goes_like_an_unpaired_viewer",
     {h(kUser1, S, 900), h(kUser1, W, 11), h(kUser1, G, 0), h(kUser1, W, 9), h(kUser1, P, 999),
      h(kB, P, 1), h(kC, P, 1), h(kA, P, 1)},
     kUser2, {0, 1}},
    // One already leaving still counts, and is not chosen twice.
    {"leaving_counts_but_goes_once",
     {h(kUser1, W, 900, true), h(kUser1, W, 800), h(kUser1, W, 5), h(kB, P, 1), h(kB, P, 1),
      h(kC, P, 1), h(kA, P, 1), h(kA, P, 1)},
     kUser2, {1}},
    // The host's reserve: while local callers hold no more, remote newcomers meet only remote
    // callers, in the places above it; a local newcomer takes it.
    {"remote_newcomer_above_the_reserve",
     {h(kUser1, S, 900), h(kA, W, 50), h(kA, W, 60), h(kA, W, 70), h(kB, P, 1), h(kB, P, 1),
      h(kC, P, 1)},
     kD, {1, 2, 3}},
    {"remote_newcomer_beside_locals_within_the_reserve",
     {h(kUser1, S, 900), h(kUser1, S, 900), h(kA, P, 1), h(kA, P, 1), h(kB, P, 1)}, kC,
     {kSimply}},
    {"local_newcomer_takes_the_reserve",
     {h(kUser1, S, 900), h(kA, P, 1), h(kA, P, 1), h(kB, P, 1), h(kB, P, 1), h(kC, P, 1)}, kUser2,
     {kSimply}},
    // Above the reserve, local and remote together: a crowding local user makes way for a remote
    // newcomer.
    {"remote_newcomer_ends_a_caller_of_the_user_holding_most",
     {h(kUser1, S, 900), h(kUser1, S, 900), h(kUser1, S, 900), h(kUser1, S, 900),
      h(kUser1, S, 900), h(kUser1, S, 900), h(kA, P, 1), h(kB, P, 1)},
     kC, {0, 1, 2, 3, 4, 5}},
};

INSTANTIATE_TEST_SUITE_P(Table, PlaceRule, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The coordinator's places as the shared promises see them, with the default sizes: remote
// crowds above the host's reserve, and crowds of remote and local origins together.
struct Coordinator_place {
  coord_places::Rules rules;
  bool some_local;  // every fifth origin a local user
  uint64_t origin(uint64_t o) const {
    return some_local && o % 5 == 0 ? (zyk::place::kLocalBit | o) : o;
  }
  size_t places() const { return static_cast<size_t>(rules.overall - rules.local_reserve); }
  size_t per_origin(uint64_t o) const {
    return static_cast<size_t>(zyk::place::is_local(origin(o)) ? rules.per_local_user
                                                                : rules.per_address);
  }
  int stages() const { return 4; }
  int64_t longest_age_ns() const { return 2 * rules.sender_idle_ns; }
  Holder holder(const place_property::Member& m) const {
    return {origin(m.origin), static_cast<Stage>(m.stage), m.age_ns, m.leaving};
  }
  bool past_grace(const place_property::Member& m) const {
    return coord_places::past_grace(holder(m), rules);
  }
  bool may_go(const place_property::Member& m, uint64_t) const { return !m.leaving; }
  zyk::place::Choice choose(const std::vector<place_property::Member>& crowd, uint64_t newcomer,
                            uint64_t luck) const {
    std::vector<Holder> holders;
    holders.reserve(crowd.size());
    for (const auto& m : crowd) holders.push_back(holder(m));
    return coord_places::choose(holders, origin(newcomer), rules, luck);
  }
};

TEST(PlaceRule, HoldsForRandomCrowdsOfManyOrigins) {
  const coord_places::Rules remote{768, 16, 256, 64, kSec, 10 * kSec, 60 * kSec};
  coord_places::Rules mixed = remote;
  mixed.local_reserve = 0;  // the place is then the same size for every newcomer
  for (const Coordinator_place& place : {Coordinator_place{remote, false},
                                         Coordinator_place{mixed, true}}) {
    place_property::Tally tally;
    EXPECT_TRUE(place_property::holds(place, 0xc0041 + place.some_local, 2000, &tally));
    EXPECT_GT(tally.promised, 50);
    EXPECT_GT(tally.ties, 10);
  }
}

}  // namespace
