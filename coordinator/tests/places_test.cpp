// The rule of the coordinator's places: who is served, and who makes way for a newcomer, decided
// by origin first and only then by stage and age.
#include "coordinator/places.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using coord_places::Holder;
using coord_places::Stage;

constexpr int64_t kSec = 1000000000;
constexpr int64_t kNow = 1000 * kSec;
// Remote addresses and local users, as origin keys.
constexpr uint64_t kA = 0x0a000001, kB = 0x0a000002, kC = 0x0a000003;
constexpr uint64_t kUser1 = (uint64_t{1} << 32) | 1000, kUser2 = (uint64_t{1} << 32) | 1001;

const coord_places::Rules kRules{/*overall=*/8,          /*per_address=*/4,
                                 /*per_local_user=*/6,   /*local_reserve=*/2,
                                 /*greeting_grace_ns=*/kSec, /*viewer_idle_ns=*/10 * kSec,
                                 /*sender_idle_ns=*/60 * kSec};

bool is_local(uint64_t origin) { return origin >> 32 != 0; }

// A holder of origin in stage for `age` seconds.
Holder h(uint64_t origin, Stage stage, int age, bool leaving = false) {
  return Holder{origin, is_local(origin), stage, kNow - age * kSec, leaving};
}

struct Row {
  const char* name;
  std::vector<Holder> holders;
  uint64_t newcomer;
  bool admit;
  int make_way;  // index, -1 for none
};

std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.name; }

class PlaceRule : public ::testing::TestWithParam<Row> {};

TEST_P(PlaceRule, Decides) {
  const Row& r = GetParam();
  const coord_places::Choice c =
      coord_places::choose(r.holders, {r.newcomer, is_local(r.newcomer)}, kRules, kNow);
  EXPECT_EQ(c.admit, r.admit);
  EXPECT_EQ(c.make_way, r.make_way);
}

constexpr Stage G = Stage::greeting, W = Stage::waiting, S = Stage::sender, P = Stage::pairing;

const Row kRows[] = {
    {"room_left", {h(kA, W, 100)}, kB, true, -1},
    // An origin at its cap: only one of its own may make way, the idlest first.
    {"own_cap_own_idle_viewer", {h(kA, W, 5), h(kA, W, 30), h(kA, W, 20), h(kA, P, 90)}, kA, true,
     1},
    {"own_cap_nobody_idle", {h(kA, W, 5), h(kA, P, 30), h(kA, S, 59), h(kA, G, 0)}, kA, false, -1},
    {"local_user_cap",
     {h(kUser1, S, 1), h(kUser1, S, 2), h(kUser1, S, 3), h(kUser1, S, 4), h(kUser1, S, 5),
      h(kUser1, S, 6)},
     kUser1, false, -1},
    {"another_local_user_has_its_own_cap",
     {h(kUser1, S, 1), h(kUser1, S, 2), h(kUser1, S, 3), h(kUser1, S, 4), h(kUser1, S, 5),
      h(kUser1, S, 6)},
     kUser2, true, -1},
    // Full: the origin holding most makes way, whatever the stages of the others.
    {"full_the_biggest_origin_makes_way",
     {h(kUser1, S, 100), h(kUser1, S, 200), h(kUser1, S, 300), h(kUser1, S, 400),
      h(kUser1, S, 500), h(kB, W, 900), h(kC, W, 900), h(kUser2, S, 900)},
     kUser2, true, 4},
    {"full_idle_senders_make_way_for_a_viewer",
     {h(kUser1, S, 100), h(kUser1, S, 200), h(kUser1, S, 300), h(kUser1, S, 400),
      h(kUser1, S, 500), h(kUser1, S, 600), h(kA, P, 1), h(kB, P, 1)},
     kUser2, true, 5},
    {"full_the_biggest_has_nobody_idle_the_next_has",
     {h(kUser1, S, 1), h(kUser1, S, 2), h(kUser1, P, 300), h(kUser1, G, 0), h(kB, W, 50),
      h(kB, W, 40), h(kB, W, 60), h(kUser2, S, 900)},
     kC, true, 6},
    // A tie costs the newcomer's own origin: its idlest goes, not the other's.
    {"full_tie_costs_the_newcomers_origin",
     {h(kUser1, W, 50), h(kUser1, W, 60), h(kUser1, W, 70), h(kUser2, W, 500), h(kUser2, W, 400),
      h(kB, P, 1), h(kC, P, 1), h(kA, P, 1)},
     kUser2, true, 3},
    {"full_nobody_idle_anywhere",
     {h(kUser1, W, 5), h(kUser1, S, 30), h(kUser1, G, 0), h(kUser1, P, 300), h(kB, W, 9),
      h(kB, P, 1), h(kC, P, 1), h(kA, P, 1)},
     kUser2, false, -1},
    // Within an origin: a stalled handshake first, then the viewer waiting longest, then the sender
    // idle longest; a greeting within its grace, a viewer being paired, never.
    {"stage_before_age",
     {h(kUser1, S, 900), h(kUser1, W, 800), h(kUser1, G, 2), h(kUser1, G, 0), h(kUser1, P, 999),
      h(kB, P, 1), h(kC, P, 1), h(kA, P, 1)},
     kUser2, true, 2},
    {"viewer_before_sender",
     {h(kUser1, S, 900), h(kUser1, W, 11), h(kUser1, G, 0), h(kUser1, W, 9), h(kUser1, P, 999),
      h(kB, P, 1), h(kC, P, 1), h(kA, P, 1)},
     kUser2, true, 1},
    // One already leaving still counts, and is not chosen twice.
    {"leaving_counts_but_goes_once",
     {h(kUser1, W, 900, true), h(kUser1, W, 800), h(kUser1, W, 5), h(kB, P, 1), h(kB, P, 1),
      h(kC, P, 1), h(kA, P, 1), h(kA, P, 1)},
     kUser2, true, 1},
    // A remote newcomer does not take the host's reserve, nor a local caller's place.
    {"remote_newcomer_at_the_reserve",
     {h(kUser1, S, 900), h(kUser1, S, 900), h(kUser1, S, 900), h(kA, W, 50), h(kA, W, 60),
      h(kB, P, 1)},
     kC, true, 4},
    {"remote_newcomer_never_displaces_local_callers",
     {h(kUser1, S, 900), h(kUser1, S, 900), h(kUser1, S, 900), h(kUser1, S, 900), h(kA, P, 1),
      h(kB, P, 1)},
     kC, false, -1},
    {"local_newcomer_takes_the_reserve",
     {h(kUser1, S, 900), h(kA, P, 1), h(kA, P, 1), h(kB, P, 1), h(kB, P, 1), h(kC, P, 1)}, kUser2,
     true, -1},
};

INSTANTIATE_TEST_SUITE_P(Table, PlaceRule, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
