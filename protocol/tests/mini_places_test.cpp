// The mini coordinator's places rule: who makes way for a newcomer, and when it is turned away.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "protocol/mini_places.h"

namespace {

using zyk::rdv::choose_place;
using zyk::rdv::Handshake_stage;
using zyk::rdv::Place;

constexpr auto S = Handshake_stage::silent;
constexpr auto P = Handshake_stage::spoken;
constexpr auto K = Handshake_stage::key_check;

// At most 4 places in all and 2 from one origin, small enough to spell each case out. The
// newcomer comes at kNow; a caller greeted (or, in the key check, that named the conference) at
// kOld is past its grace, one at kNew is within it.
constexpr zyk::rdv::Place_limits kLimits{4, 2, 100, 200};
constexpr int64_t kNow = 1000;
constexpr int64_t kOld = 0;
constexpr int64_t kNew = 950;

struct Case {
  const char* name;
  std::vector<Place> places;  // oldest first
  uint64_t newcomer;
  bool admit;
  int evict;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class Places : public ::testing::TestWithParam<Case> {};

TEST_P(Places, ChoosesWhoMakesWay) {
  const Case& c = GetParam();
  const auto choice = choose_place(c.places, c.newcomer, kLimits, kNow);
  EXPECT_EQ(choice.admit, c.admit);
  EXPECT_EQ(choice.evict, c.evict);
}

const Case kCases[] = {
    {"room for everyone", {{1, S, kOld}, {2, S, kOld}}, 3, true, -1},
    {"room in its origin's share", {{1, S, kOld}, {2, S, kOld}, {2, S, kOld}}, 1, true, -1},
    {"its origin at its share: its own oldest silent caller",
     {{1, S, kOld}, {2, S, kOld}, {2, S, kOld}}, 2, true, 1},
    {"its origin's silent callers go before those that spoke", {{2, P, kOld}, {2, S, kOld}}, 2,
     true, 1},
    {"its origin's spoken caller when none is silent", {{2, K, kNew}, {2, P, kOld}}, 2, true, 1},
    {"all places taken: the origin holding most loses its oldest silent caller",
     {{1, S, kOld}, {2, S, kOld}, {2, S, kOld}, {3, S, kOld}}, 4, true, 1},
    {"all places taken: the oldest among equals",
     {{1, S, kOld}, {2, S, kOld}, {3, S, kOld}, {4, S, kOld}}, 5, true, 0},
    {"a viewer in the key check outlives a crowd of its own origin",
     {{2, K, kNew}, {2, S, kOld}}, 2, true, 1},
    // A crowd from two origins that says one word and stops: the one that makes way is the
    // crowd's, never the viewer greeted a moment ago that has not spoken yet.
    {"all places taken: origin before stage, a just-greeted viewer stays",
     {{2, P, kOld}, {2, P, kOld}, {1, S, kNew}, {3, P, kOld}}, 4, true, 0},
    // A crowd that names the conference and stalls in the key check yields once its grace is
    // over, to a newcomer of its own origin and of any other.
    {"its origin's stalled key check goes before its fresh callers",
     {{2, S, kNew}, {2, K, kOld}}, 2, true, 1},
    {"all places in a stalled key check: the origin holding most makes way",
     {{1, K, kOld}, {2, K, kOld}, {2, K, kOld}, {1, K, kOld}}, 3, true, 0},
    {"an origin at its share ends its own, even in the key check, never another's",
     {{1, S, kOld}, {1, S, kOld}, {2, K, kNew}, {2, K, kNew}}, 2, true, 2},
    {"a just-greeted caller goes after one that spoke and then stalled",
     {{2, P, kOld}, {2, S, kNew}}, 2, true, 0},
    // Origin first, even against callers in their grace: a crowd that keeps its callers fresh
    // ends its own, never the viewer's.
    {"all places taken: the origin holding most yields its fresh key check",
     {{2, K, kNew}, {1, K, kNew}, {2, K, kNew}, {3, S, kNew}}, 4, true, 0},
    {"all places taken: of origins holding equally many, the one whose caller is overdue",
     {{1, K, kNew}, {1, K, kNew}, {2, K, kNew}, {2, S, kOld}}, 3, true, 3},
    {"all places taken, one each: another origin before the newcomer's own",
     {{1, S, kOld}, {2, K, kNew}, {3, S, kOld}, {4, P, kOld}}, 2, true, 0},
    {"all places taken: the newcomer's own origin when it holds most",
     {{1, S, kOld}, {2, K, kNew}, {2, S, kNew}, {4, P, kOld}}, 2, true, 2},
    {"within the grace a caller that spoke is no safer than one that has not yet",
     {{2, P, kNew}, {2, S, kNew}}, 2, true, 0},
    {"grace ends exactly at its length: still within it",
     {{2, K, kNow - 200}, {2, S, kNow - 100}}, 2, true, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, Places, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

}  // namespace
