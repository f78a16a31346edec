// The shared rule of who makes way for a newcomer, its census and origins, and the ages that
// callers calling again keep.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <vector>

#include "protocol/shared_place.h"
#include "protocol/tests/place_property.h"

namespace {

using zyk::place::Choice;
using zyk::place::Holder;
using zyk::place::Limits;
using zyk::place::Origin;

// Holders by origin, rank, past their grace (O) or within it (G), and whether leaving.
Holder O(Origin origin, int rank = 0) { return {origin, rank, true, false}; }
Holder G(Origin origin, int rank = 0) { return {origin, rank, false, false}; }
Holder Leaving(Origin origin) { return {origin, 0, true, true}; }

// An outcome: the index of the holder that makes way, kSimply admitted with nobody ended, or
// kAway turned away.
constexpr int kSimply = -1;
constexpr int kAway = -2;

struct Case {
  const char* name;
  std::vector<Holder> holders;
  Origin newcomer;
  std::set<int> outcomes;  // any of these, whatever the luck
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class Rule : public ::testing::TestWithParam<Case> {};

// Four places, two per origin: small enough to spell each case out.
constexpr Limits kLimits{4, 2};

TEST_P(Rule, ChoosesWhoMakesWayWhateverTheLuck) {
  const Case& c = GetParam();
  for (uint64_t luck = 0; luck < 64; ++luck) {
    const Choice choice = zyk::place::choose(c.holders, c.newcomer, kLimits, luck * 0x9e37);
    ASSERT_TRUE(choice.admit || choice.make_way < 0);
    const int outcome = choice.admit ? choice.make_way : kAway;
    EXPECT_EQ(c.outcomes.count(outcome), 1u) << "luck " << luck << ": " << outcome;
  }
}

const Case kCases[] = {
    {"room for everyone", {G(1), G(2)}, 3, {kSimply}},
    {"room within its origin's cap", {G(1), G(2), G(2)}, 1, {kSimply}},
    {"at its cap: one of its own, the one past its grace", {G(1), G(2), O(2)}, 2, {2}},
    {"at its cap: its least useful", {G(1), G(2, 3), G(2, 1)}, 2, {2}},
    {"at its cap with nobody of its own who may go: turned away",
     {G(1), Leaving(2), Leaving(2)}, 2, {kAway}},
    {"full: the origin holding most, though its callers are within their grace",
     {O(1), G(2), G(2), O(3)}, 4, {1, 2}},
    {"full: of equal origins holding most, one past its grace first",
     {G(1), G(1), O(2), G(2)}, 3, {2}},
    {"full: past its grace goes before a lower rank",
     {G(1, 0), G(1, 0), O(2, 5), G(2, 0)}, 3, {2}},
    {"full: the origin holding most with nobody who may go passes the turn down",
     {Leaving(1), Leaving(1), G(2), O(3)}, 4, {2, 3}},
    {"full: a level below the newcomer's own never makes way",
     {G(1), Leaving(2), Leaving(2), Leaving(3)}, 3, {kAway}},
    {"tie of one each: the caller past its grace goes, not the honest one within it",
     {G(1, 9), O(2), O(3), G(4)}, 5, {1, 2}},
    {"tie of one each, all within their grace: one drawn, or the newcomer turned away",
     {G(1), G(2), G(3), G(4)}, 5, {kAway, 0, 1, 2, 3}},
    {"its own origin holds most: its own caller past its grace",
     {G(1), O(1), G(2), G(3)}, 1, {1}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Rule, ::testing::ValuesIn(kCases));

// A tie where nobody is past the grace: the draw turns the newcomer away sometimes and ends every
// tied holder sometimes, so a steady crowd cannot always end the same honest caller.
TEST(Rule, TieWithinGraceSpreadsOverHoldersAndNewcomer) {
  const std::vector<Holder> holders{G(1), G(2), G(3), G(4)};
  std::set<int> seen;
  int refused = 0;
  for (uint64_t luck = 0; luck < 400; ++luck) {
    const Choice c = zyk::place::choose(holders, 5, kLimits, luck);
    if (!c.admit) ++refused;
    seen.insert(c.make_way);
  }
  EXPECT_EQ(seen, (std::set<int>{-1, 0, 1, 2, 3}));
  EXPECT_GT(refused, 40);
  EXPECT_LT(refused, 120);
}

TEST(Census, CountsEachOrigin) {
  const zyk::place::Census census({G(1), G(7), O(7), Leaving(7)});
  EXPECT_EQ(census.held(7), 3u);
  EXPECT_EQ(census.held(1), 1u);
  EXPECT_EQ(census.held(2), 0u);
  EXPECT_EQ(census.total(), 4u);
  EXPECT_EQ(census.origins(), 2u);
}

TEST(Origin, LocalUsersApartFromAddressesAndCoarseRecordsApartFromBoth) {
  using namespace zyk::place;
  const Origin remote = origin_of_peer(0x0a000105, 1000);  // 10.0.1.5: its user is not asked
  const Origin root = origin_of_peer(0x7f000001, 0);
  const Origin user = origin_of_peer(0x7f000002, 1000);
  EXPECT_EQ(remote, 0x0a000105u);
  EXPECT_TRUE(is_local(root));
  EXPECT_NE(root, user);
  // The same user from another loopback address is the same origin; an unknown user is one more.
  EXPECT_EQ(origin_of_peer(0x7f123456, 1000), user);
  EXPECT_EQ(origin_of_peer(0x7f000001, -1), kUnknownLocalUser);
  EXPECT_EQ(origin_of_peer(0x7f000009, -1), kUnknownLocalUser);
  EXPECT_NE(kUnknownLocalUser, user);
  // Coarse: a /24 together, local users by blocks of 1024, none equal to a fine origin.
  const Origin crowd_user = origin_of_peer(0x7f000001, 20000);
  EXPECT_EQ(coarse_origin(remote), coarse_origin(0x0a0001fe));
  EXPECT_NE(coarse_origin(remote), coarse_origin(0x0a000205));
  EXPECT_EQ(coarse_origin(root), coarse_origin(user));
  EXPECT_EQ(coarse_origin(crowd_user), coarse_origin(origin_of_peer(0x7f000001, 20479)));
  EXPECT_NE(coarse_origin(crowd_user), coarse_origin(root));
  const std::set<Origin> all{remote, root, user, coarse_origin(remote), coarse_origin(root),
                             coarse_origin(crowd_user), coarse_origin(kUnknownLocalUser)};
  EXPECT_EQ(all.size(), 7u);
}

TEST(RecentAges, ACallerCallingAgainSoonIsAsOldAsOneThatStayed) {
  zyk::place::Recent_ages ages(2, 1000);
  ages.went(1, 300, 10'000);
  EXPECT_EQ(ages.age_of_newcomer(1, 10'500), 800);
  EXPECT_EQ(ages.age_of_newcomer(1, 11'001), 0);  // after the while: young again
  EXPECT_EQ(ages.age_of_newcomer(2, 10'500), 0);
  ages.went(2, 50, 10'100);
  ages.went(3, 70, 10'200);  // the table is full: the one that went longest ago is forgotten
  EXPECT_EQ(ages.size(), 2u);
  EXPECT_EQ(ages.age_of_newcomer(1, 10'300), 0);
  EXPECT_EQ(ages.age_of_newcomer(3, 10'300), 170);
}

// The rule itself as a place: four stages of rising use, each with a grace of its own.
struct Plain_place {
  size_t size;
  size_t cap;
  size_t places() const { return size; }
  size_t per_origin(uint64_t) const { return cap; }
  int stages() const { return 4; }
  int64_t longest_age_ns() const { return 4000; }
  bool past_grace(const place_property::Member& m) const { return m.age_ns > 1000 * (m.stage + 1); }
  bool may_go(const place_property::Member& m, uint64_t) const { return !m.leaving; }
  Choice choose(const std::vector<place_property::Member>& crowd, uint64_t newcomer,
                uint64_t luck) const {
    std::vector<Holder> holders;
    holders.reserve(crowd.size());
    for (const auto& m : crowd) holders.push_back({m.origin, m.stage, past_grace(m), m.leaving});
    return zyk::place::choose(holders, newcomer, {size, cap}, luck);
  }
};

TEST(Rule, HoldsForRandomCrowdsOfManyOrigins) {
  const Plain_place shapes[] = {{4, 2}, {20, 20}, {32, 16}, {768, 256}};
  for (const Plain_place& place : shapes) {
    place_property::Tally tally;
    const int rounds = place.size > 100 ? 300 : 2000;  // as many holders checked, about
    EXPECT_TRUE(place_property::holds(place, 0x5eed + place.size, rounds, &tally)) << place.size;
    // Each promise was put to the test, not only the easy rounds.
    EXPECT_GT(tally.promised, 20) << place.size;
    EXPECT_GT(tally.ties, 20) << place.size;
    EXPECT_GT(tally.ended_in_grace, 5) << place.size;
  }
}

}  // namespace
