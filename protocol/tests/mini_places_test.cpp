// The mini coordinator's places rule: who makes way for a newcomer, and when it is turned away;
// and the penalties of sources whose callers fail.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "protocol/mini_places.h"
#include "protocol/tests/place_property.h"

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

// An outcome: the index of the place that ends for the newcomer, -1 for none, kAway for the
// newcomer turned away.
constexpr int kAway = -2;

struct Case {
  const char* name;
  std::vector<Place> places;  // oldest first
  uint64_t newcomer;
  std::set<int> outcomes;  // any of these, whatever the draw
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class Places : public ::testing::TestWithParam<Case> {};

TEST_P(Places, ChoosesWhoMakesWay) {
  const Case& c = GetParam();
  for (uint64_t luck = 0; luck < 32; ++luck) {
    const auto choice = choose_place(c.places, c.newcomer, kLimits, kNow, luck * 0x9e37);
    ASSERT_TRUE(choice.admit || choice.evict < 0);
    const int outcome = choice.admit ? choice.evict : kAway;
    EXPECT_EQ(c.outcomes.count(outcome), 1u) << "luck " << luck << ": " << outcome;
  }
}

const Case kCases[] = {
    {"room for everyone", {{1, S, kOld}, {2, S, kOld}}, 3, {-1}},
    {"room in its origin's share", {{1, S, kOld}, {2, S, kOld}, {2, S, kOld}}, 1, {-1}},
    {"its origin at its share: its own oldest silent caller",
     {{1, S, kOld}, {2, S, kOld}, {2, S, kOld}}, 2, {1}},
    {"its origin's silent callers go before those that spoke", {{2, P, kOld}, {2, S, kOld}}, 2,
     {1}},
    {"its origin's spoken caller when none is silent", {{2, K, kNew}, {2, P, kOld}}, 2, {1}},
    {"all places taken: the origin holding most loses its oldest silent caller",
     {{1, S, kOld}, {2, S, kOld}, {2, S, kOld}, {3, S, kOld}}, 4, {1}},
    // One each, the newcomer counted in its own: a tie; every caller is past its grace, so one of
    // them goes, never the newcomer.
    {"all places taken: the oldest among equals past their grace",
     {{1, S, kOld}, {2, S, kOld}, {3, S, kOld}, {4, S, kOld}}, 5, {0}},
    // The crowd that ended an honest viewer in its key check: every origin holds one and the
    // viewer is the oldest of callers in their grace. Only one past its grace goes for certain.
    {"all places taken, one each: a stalled caller goes, not the viewer in its key check",
     {{1, K, kNew}, {2, K, kNew}, {3, S, kOld}, {4, K, kNew}}, 5, {2}},
    {"all places taken, one each, all within their grace: a draw, the newcomer among them",
     {{1, K, kNew}, {2, K, kNew}, {3, K, kNew}, {4, K, kNew}}, 5, {kAway, 0, 1, 2, 3}},
    // A caller whose origin's last caller went a moment ago keeps that one's age: a crowd that
    // calls again at once comes past its grace as one caller stalling all along would.
    {"a caller that came with its origin's age is past its grace sooner",
     {{2, S, kNew}, {2, S, kNew, 100}}, 2, {1}},
    {"a viewer in the key check outlives a crowd of its own origin",
     {{2, K, kNew}, {2, S, kOld}}, 2, {1}},
    // A crowd from two origins that says one word and stops: the one that makes way is the
    // crowd's, never the viewer greeted a moment ago that has not spoken yet.
    {"all places taken: origin before stage, a just-greeted viewer stays",
     {{2, P, kOld}, {2, P, kOld}, {1, S, kNew}, {3, P, kOld}}, 4, {0}},
    // A crowd that names the conference and stalls in the key check yields once its grace is
    // over, to a newcomer of its own origin and of any other.
    {"its origin's stalled key check goes before its fresh callers",
     {{2, S, kNew}, {2, K, kOld}}, 2, {1}},
    {"all places in a stalled key check: the origin holding most makes way",
     {{1, K, kOld}, {2, K, kOld}, {2, K, kOld}, {1, K, kOld}}, 3, {0}},
    {"an origin at its share ends its own, even in the key check, never another's",
     {{1, S, kOld}, {1, S, kOld}, {2, K, kNew}, {2, K, kNew}}, 2, {2}},
    {"a just-greeted caller goes after one that spoke and then stalled",
     {{2, P, kOld}, {2, S, kNew}}, 2, {0}},
    // Origin first, even against callers in their grace: a crowd that keeps its callers fresh
    // ends its own, never the viewer's.
    {"all places taken: the origin holding most yields its fresh key check",
     {{2, K, kNew}, {1, K, kNew}, {2, K, kNew}, {3, S, kNew}}, 4, {0}},
    {"all places taken: of origins holding equally many, the one whose caller is overdue",
     {{1, K, kNew}, {1, K, kNew}, {2, K, kNew}, {2, S, kOld}}, 3, {3}},
    // Counted with the newcomer its origin holds most: it makes way itself, its caller within its
    // grace or the newcomer, drawn.
    {"all places taken, one each: the newcomer's own origin holding most with it",
     {{1, S, kOld}, {2, K, kNew}, {3, S, kOld}, {4, P, kOld}}, 2, {kAway, 1}},
    {"all places taken: the newcomer's own origin when it holds most",
     {{1, S, kOld}, {2, K, kNew}, {2, S, kNew}, {4, P, kOld}}, 2, {2}},
    {"within the grace a caller that spoke is no safer than one that has not yet",
     {{2, P, kNew}, {2, S, kNew}}, 2, {0}},
    {"grace ends exactly at its length: still within it",
     {{2, K, kNow - 200}, {2, S, kNow - 100}}, 2, {1}},
};

INSTANTIATE_TEST_SUITE_P(Table, Places, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

// The places as a place of the shared property: 32 places, 16 per origin, the three stages.
struct Mini_place {
  zyk::rdv::Place_limits limits{32, 16, 100, 200};
  size_t places() const { return limits.total; }
  size_t per_origin(uint64_t) const { return limits.per_origin; }
  int stages() const { return 3; }
  int64_t longest_age_ns() const { return 400; }
  Place place(const place_property::Member& m) const {
    return {m.origin, static_cast<Handshake_stage>(m.stage), kNow - m.age_ns};
  }
  bool past_grace(const place_property::Member& m) const {
    return zyk::rdv::past_grace(place(m), limits, kNow);
  }
  bool may_go(const place_property::Member&, uint64_t) const { return true; }
  zyk::place::Choice choose(const std::vector<place_property::Member>& crowd, uint64_t newcomer,
                            uint64_t luck) const {
    std::vector<Place> places;
    for (const auto& m : crowd) places.push_back(place(m));
    const auto c = choose_place(places, newcomer, limits, kNow, luck);
    return {c.admit, c.evict};
  }
};

TEST(Places, HoldForRandomCrowdsOfManyOrigins) {
  place_property::Tally tally;
  EXPECT_TRUE(place_property::holds(Mini_place{}, 0x3132, 3000, &tally));
  EXPECT_GT(tally.promised, 100);
  EXPECT_GT(tally.ties, 10);
}

// What has arrived moves a caller on before its thread has read it: a caller that spoke, one
// whose two strings are there (in the key check from then), one whose proof is there (no longer
// overdue: it waits on us). Nothing there changes nothing.
TEST(Places, AreJudgedByWhatHasArrived) {
  struct Arrived {
    const char* name;
    Place before;
    int strings_read;
    std::string peek;
    int waiting;
    Place after;
  };
  const std::string both("HBQ 1.3 Receiver\0conf\0", 23);
  const Arrived cases[] = {
      {"nothing yet", {1, S, kOld}, 0, "", 0, {1, S, kOld}},
      {"one byte", {1, S, kOld}, 0, "H", 0, {1, P, kOld}},
      {"the identity only", {1, S, kOld}, 0, both.substr(0, 17), 0, {1, P, kOld}},
      {"both strings", {1, S, kOld}, 0, both, 0, {1, K, kNow}},
      {"the conference ID after the identity was read", {1, P, kOld}, 1, "conf", 0, {1, P, kOld}},
      {"its end after the identity was read", {1, P, kOld}, 1, std::string("conf\0", 5), 0,
       {1, K, kNow}},
      {"part of the proof", {1, K, kOld, 50}, 2, "", 31, {1, K, kOld, 50}},
      {"the whole proof", {1, K, kOld, 50}, 2, "", 32, {1, K, kNow, 0}},
  };
  for (const Arrived& c : cases) {
    Place p = c.before;
    zyk::rdv::judge_by_what_arrived(p, c.strings_read, c.peek.data(),
                                    static_cast<long>(c.peek.size()), c.waiting, 32, kNow);
    EXPECT_EQ(p.stage, c.after.stage) << c.name;
    EXPECT_EQ(p.since_ns, c.after.since_ns) << c.name;
    EXPECT_EQ(p.carried_ns, c.after.carried_ns) << c.name;
  }
}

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

// Addresses of two /24s, and two local users.
constexpr uint64_t kA = 0x0a000001, kB = 0x0a000002, kC = 0x0a000003, kD = 0x0a000004;
constexpr uint64_t kOtherNet = 0x0a000101;
constexpr uint64_t kUser1 = zyk::place::kLocalBit | 1001, kUser2 = zyk::place::kLocalBit | 1002;

// The table holds two sources here, and two coarse records: one origin's penalty never refuses
// another while there is room; once every record is of a source still remembered, new sources
// share the record of their /24 (or of every local user), and a forgotten source's record makes
// room again.
TEST(PenaltyTable, RefusesTheFailingSourceAndCoarselyOnceFull) {
  zyk::rdv::Penalty_table t(kRules);
  penalise(t, kA, 10);
  EXPECT_TRUE(t.refuses(kA, 11));
  EXPECT_FALSE(t.refuses(kB, 11));

  penalise(t, kB, 20);
  penalise(t, kC, 30);  // both records are in use: its /24's record
  EXPECT_EQ(t.size(), 3u);
  EXPECT_TRUE(t.refuses(kC, 31));
  EXPECT_TRUE(t.refuses(kD, 31)) << "a source of that /24 without a record of its own";
  EXPECT_FALSE(t.refuses(kOtherNet, 31));
  EXPECT_FALSE(t.refuses(kUser1, 31));
  // A source with a record of its own is judged by it alone.
  EXPECT_FALSE(t.refuses(kA, 111));
  EXPECT_TRUE(t.refuses(kC, 111));

  // Local users of one block share one coarse record; a third coarse record finds no room.
  penalise(t, kUser1, 40);
  EXPECT_TRUE(t.refuses(kUser2, 41));
  EXPECT_FALSE(t.refuses(kA, 141));
  penalise(t, kOtherNet, 50);
  EXPECT_EQ(t.size(), 4u);
  EXPECT_FALSE(t.refuses(kOtherNet, 51));

  // Forgotten records make room: a new source has one of its own again.
  t.failed(kOtherNet, 1500);
  EXPECT_FALSE(t.refuses(kOtherNet, 1501));
  penalise(t, kOtherNet, 1510);
  EXPECT_TRUE(t.refuses(kOtherNet, 1511));
  EXPECT_FALSE(t.refuses(kD, 1511));
  EXPECT_LE(t.size(), 4u);
}

// Many sources calling in turn, one failure each: past the records of their own they meet the
// penalty together, instead of each record being pushed out before it comes to one.
TEST(PenaltyTable, ACrowdOfManySourcesMeetsThePenalty) {
  struct Crowd {
    const char* name;
    uint64_t (*source)(int);
  };
  const Crowd crowds[] = {
      {"remote addresses", [](int i) { return uint64_t{0x0a000000} + static_cast<uint64_t>(i); }},
      {"local users", [](int i) { return zyk::place::kLocalBit | static_cast<uint64_t>(i); }},
  };
  const zyk::rdv::Penalty_rules rules{4, 100, 400, 1000, 256};
  for (const Crowd& c : crowds) {
    zyk::rdv::Penalty_table t(rules);
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
      const int64_t at = 10 + i / 100;  // within the first penalty of any of them
      refused += t.refuses(c.source(i), at);
      t.failed(c.source(i), at);
    }
    EXPECT_GE(refused, 300 - 256 - 5) << c.name;
    EXPECT_LE(t.size(), 2 * rules.sources) << c.name;
  }
}

}  // namespace
