// The mini coordinator's places rule: who makes way for a newcomer, and when it is turned away;
// and the penalties of sources whose callers fail.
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

// Two free failures, then 100, 200, 400 (the longest), forgotten after 1000 without a failure.
constexpr zyk::rdv::Penalty_rules kRules{2, 100, 400, 1000, 2};

struct Penalty_case {
  const char* name;
  std::vector<int64_t> failures;  // times of a source's failed callers, in order
  int64_t refused_until;          // its record afterwards
};

std::ostream& operator<<(std::ostream& os, const Penalty_case& c) { return os << c.name; }

class Penalties : public ::testing::TestWithParam<Penalty_case> {};

TEST_P(Penalties, GrowWithFailuresInARowAndAreForgotten) {
  const Penalty_case& c = GetParam();
  zyk::rdv::Source_penalty p;
  for (int64_t at : c.failures) p = zyk::rdv::after_failure(p, kRules, at);
  EXPECT_EQ(p.refused_until_ns, c.refused_until);
  const int64_t last = c.failures.back();
  EXPECT_EQ(zyk::rdv::penalty_refuses(p, last), c.refused_until > last);
  EXPECT_FALSE(zyk::rdv::penalty_refuses(p, c.refused_until));  // refused only before its end
}

const Penalty_case kPenaltyCases[] = {
    {"the free failures are not refused", {10, 20}, 0},
    {"the failure after them is", {10, 20, 30}, 130},
    {"a failure while refused does not lengthen it", {10, 20, 30, 129}, 130},
    {"penalties in a row double", {10, 20, 30, 130, 330}, 730},
    {"up to the longest", {10, 20, 30, 130, 330, 730, 1130}, 1530},
    {"in a row means within the forgetting time, not at once", {10, 20, 30, 1029}, 1229},
    {"a source without a failure for the forgetting time starts afresh", {10, 20, 30, 1030}, 0},
    {"afresh means free failures again", {10, 20, 30, 1030, 1040, 1050}, 1150},
};

INSTANTIATE_TEST_SUITE_P(Table, Penalties, ::testing::ValuesIn(kPenaltyCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// Fails the source three times at at: refused from then on for the first penalty.
void penalise(zyk::rdv::Penalty_table& t, uint64_t origin, int64_t at) {
  for (int i = 0; i < 3; ++i) t.failed(origin, at);
}

// The table holds two sources here: one origin's penalty never refuses another, and a newcomer
// takes the place of a forgotten source, else of one not refused, never of a refused one.
TEST(PenaltyTable, RefusesOnlyTheFailingSourceAndStaysBounded) {
  zyk::rdv::Penalty_table t(kRules);
  penalise(t, 1, 10);
  EXPECT_TRUE(t.refuses(1, 11));
  EXPECT_FALSE(t.refuses(2, 11));

  penalise(t, 2, 20);
  penalise(t, 3, 30);  // both held are refused: the third goes unrecorded, is served
  EXPECT_EQ(t.size(), 2u);
  EXPECT_TRUE(t.refuses(1, 31));
  EXPECT_TRUE(t.refuses(2, 31));
  EXPECT_FALSE(t.refuses(3, 31));

  // Past their penalties: the newcomer takes the place of the one that failed longest ago.
  penalise(t, 3, 200);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_TRUE(t.refuses(3, 201));
  EXPECT_FALSE(t.refuses(1, 201));
  t.failed(2, 210);  // in a row: refused for twice as long, 200
  EXPECT_TRUE(t.refuses(2, 409));

  // A forgotten source gives way first, even to a source that is not yet refused.
  t.failed(4, 1500);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_FALSE(t.refuses(4, 1501));
  EXPECT_FALSE(t.refuses(2, 1501));
}

}  // namespace
