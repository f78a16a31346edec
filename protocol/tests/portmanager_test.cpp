// The data-port pool: its range, first-in first-out hand-out, the ports it refuses to take back,
// and the timed returns of abandoned and retired ports.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/coord_pairings.h"
#include "protocol/portmanager.h"
#include "protocol/shared_place.h"
#include "protocol/tests/place_property.h"

namespace {

// One table row: the range passed to the constructor, the coordinator and top ports it settles on,
// and how many data ports the pool then holds.
struct Range {
  int coord, top;              // as given
  int coord_port, top_port;    // as settled
  size_t size;
};

std::ostream& operator<<(std::ostream& os, const Range& r) {
  return os << r.coord << ".." << r.top;
}

class PoolRange : public ::testing::TestWithParam<Range> {};

TEST_P(PoolRange, SettlesCoordinatorAndTopPort) {
  const Range& r = GetParam();
  Portmanager pool(r.coord, r.top);
  EXPECT_EQ(pool.coord_port(), r.coord_port);
  EXPECT_EQ(pool.top_port(), r.top_port);
  EXPECT_EQ(pool.pool_size(), r.size);
  EXPECT_EQ(pool.free_count(), r.size);
  // The coordinator's own port is not in the pool, so the first port handed out is the one just
  // above it.
  EXPECT_STREQ(pool.try_pop(), std::to_string(r.coord_port + 1).c_str());
}

// Read from the rows: a zero coordinator port becomes 7200, and a zero top, or a top not above the
// coordinator port, becomes the coordinator port plus 20. The last row keeps 65550 as its top, yet
// holds only 65531 to 65535, which is 5 ports.
const Range kRanges[] = {
    {0, 0, 7200, 7220, 20},
    {7300, 0, 7300, 7320, 20},      // 7220 is not above 7300
    {7200, 7210, 7200, 7210, 10},
    {7200, 7200, 7200, 7220, 20},
    {0, 7300, 7200, 7300, 100},
    {65530, 0, 65530, 65550, 5},    // no port above 65535
};

INSTANTIATE_TEST_SUITE_P(Table, PoolRange, ::testing::ValuesIn(kRanges));

TEST(Portmanager, SettingsGiveTheRange) {
  // These settings are read only by the default constructor. They are removed afterwards so that
  // later pools in the same process do not pick them up.
  setenv("HBQ_COORDINATOR_PORT", "7400", 1);
  setenv("HBQ_TOP_PORT", "7405", 1);
  Portmanager pool;
  EXPECT_EQ(pool.coord_port(), 7400);
  EXPECT_EQ(pool.pool_size(), 5u);
  unsetenv("HBQ_COORDINATOR_PORT");
  unsetenv("HBQ_TOP_PORT");
}

// The range 7200..7205 holds 7201 to 7205. The recycled 7201 joins the back of the free list,
// behind 7204 and 7205. Once the list is empty, try_pop returns nullptr, whereas pop would wait.
TEST(Portmanager, HandsOutLowestFirstAndTakesBackFirstInFirstOut) {
  Portmanager pool(7200, 7205);
  EXPECT_STREQ(pool.pop(), "7201");
  EXPECT_STREQ(pool.pop(), "7202");
  EXPECT_STREQ(pool.pop(), "7203");
  EXPECT_EQ(pool.recycle("7201"), 1);
  EXPECT_STREQ(pool.pop(), "7204");
  EXPECT_STREQ(pool.pop(), "7205");
  EXPECT_STREQ(pool.pop(), "7201");
  EXPECT_EQ(pool.try_pop(), nullptr);
}

TEST(Portmanager, TakesBackOnlyPortsThatAreTaken) {
  Portmanager pool(7200, 7205);
  const std::string taken = pool.pop();
  // Each name is refused the same way by all three calls: "7" and "7206" lie outside the range,
  // "07201" is refused even though it reads as a taken number, "7200" is the coordinator's port,
  // "7202" is still free, and "" is empty. None of them changes the free count.
  for (const char* name : {"7", "07201", "7206", "7200", "7202", ""}) {
    EXPECT_EQ(pool.recycle(name), 0) << name;
    EXPECT_FALSE(pool.mark_in_use(name)) << name;
    EXPECT_FALSE(pool.release_later(name)) << name;
  }
  EXPECT_EQ(pool.free_count(), 4u);
  EXPECT_EQ(pool.recycle(taken), 1);
  EXPECT_EQ(pool.recycle(taken), 0);  // never twice in the free list
  EXPECT_EQ(pool.free_count(), 5u);
}

TEST(Portmanager, AbandonedAndRetiredPortsReturnAfterTheirDelays) {
  // Three ports, 7201 to 7203. One is abandoned and cools for 100 ms; one is retired for 400 ms.
  // Only 7203 stays free.
  Portmanager pool(7200, 7203);
  Portmanager::Timing timing;
  timing.abandoned_ms = 100;
  timing.retired_ms = 400;
  pool.set_timing(timing);
  const std::string abandoned = pool.pop();
  const std::string retired = pool.pop();
  EXPECT_TRUE(pool.release_later(abandoned));
  EXPECT_TRUE(pool.mark_in_use(retired));
  // Retiring moves the port out of the taken state, and recycle takes back only taken ports.
  EXPECT_EQ(pool.recycle(retired), 0);  // a retired port is not taken
  EXPECT_EQ(pool.free_count(), 1u);

  // Waiting for a port ends when the abandoned one is back.
  EXPECT_STREQ(pool.pop(), "7203");
  // These pops block until each port's delay runs out, so the abandoned port (100 ms) comes back
  // before the retired one (400 ms).
  EXPECT_STREQ(pool.pop(), abandoned.c_str());
  EXPECT_STREQ(pool.pop(), retired.c_str());
}

// The rule of one port: every event against every state, before and after a delay has passed.
TEST(PortRule, EachEventAppliesOnlyWhereItIsDue) {
  using S = Portmanager::State;
  using E = Portmanager::Port_event;
  // kNow is 1000 ms in nanoseconds. An event that does not apply yields no value, and the state
  // stays as it was. Cool and retire set until_ns to kNow plus 70 ms or 120 ms. Issue and reclaim
  // on a cooling or retired port wait for until_ns: reclaim applies from until_ns == kNow on, and
  // issue from kNow on for a cooling port. Return_cooling ignores the time.
  Portmanager::Timing timing;
  timing.abandoned_ms = 70;
  timing.retired_ms = 120;
  constexpr int64_t kMs = 1000000;
  constexpr int64_t kNow = 1000 * kMs;
  struct Row {
    S state;
    int64_t until_ns;
    E event;
    bool applies;
    S after;
    int64_t after_until_ns;
  };
  const Row rows[] = {
      {S::free, 0, E::issue, true, S::taken, 0},
      {S::taken, 0, E::issue, false, S::taken, 0},
      {S::cooling, kNow + 1, E::issue, false, S::cooling, 0},
      {S::cooling, kNow, E::issue, true, S::taken, 0},
      {S::retired, kNow + 1, E::issue, false, S::retired, 0},
      {S::retired, kNow - 1, E::issue, true, S::taken, 0},
      {S::taken, 0, E::recycle, true, S::free, 0},
      {S::free, 0, E::recycle, false, S::free, 0},
      {S::cooling, kNow + 1, E::recycle, false, S::cooling, 0},
      {S::retired, kNow + 1, E::recycle, false, S::retired, 0},
      {S::taken, 0, E::cool, true, S::cooling, kNow + 70 * kMs},
      {S::free, 0, E::cool, false, S::free, 0},
      {S::retired, kNow + 1, E::cool, false, S::retired, 0},
      {S::taken, 0, E::retire, true, S::retired, kNow + 120 * kMs},
      {S::free, 0, E::retire, false, S::free, 0},
      {S::cooling, kNow + 1, E::retire, false, S::cooling, 0},
      {S::retired, kNow + 1, E::retire, false, S::retired, 0},
      {S::cooling, kNow + 1, E::return_cooling, true, S::free, 0},
      {S::retired, kNow + 1, E::return_cooling, false, S::retired, 0},
      {S::taken, 0, E::return_cooling, false, S::taken, 0},
      {S::cooling, kNow, E::reclaim, true, S::free, 0},
      {S::retired, kNow, E::reclaim, true, S::free, 0},
      {S::cooling, kNow + 1, E::reclaim, false, S::cooling, 0},
      {S::retired, kNow + 1, E::reclaim, false, S::retired, 0},
      {S::taken, 0, E::reclaim, false, S::taken, 0},
      {S::free, 0, E::reclaim, false, S::free, 0},
  };
  // The after fields are checked only where the event applies; in the other rows they are
  // placeholders.
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    auto next = Portmanager::next_state({r.state, r.until_ns}, r.event, kNow, timing);
    ASSERT_EQ(next.has_value(), r.applies) << "row " << i;
    if (!next) continue;
    EXPECT_EQ(next->state, r.after) << "row " << i;
    EXPECT_EQ(next->until_ns, r.after_until_ns) << "row " << i;
  }
}

// A sender's "Port_In_Use ": a free port is never retired; a held one is, within the bounds of the
// sender's origin and of the pairing.
TEST(PortClaimRule, DecidesByTheTestThenTheOriginThenThePairing) {
  using V = Coord_pairings::Port_verdict;
  constexpr int kOrigin = Coord_pairings::kRetiredPerOrigin;
  constexpr int kPairing = Coord_pairings::kRetiresPerPairing;
  struct Row {
    Coord_pairings::Port_claim claim;
    V verdict;
  };
  // A claim is the probe's result, then the count already retired for the sender's origin, then
  // the count for the pairing. An unheld port is ignored whatever the counts. Reaching the origin
  // bound ends the pairing and returns the port, even when the pairing bound is also reached.
  // Reaching only the pairing bound retires the port and ends the pairing. Below both bounds, the
  // port is retired and reissued.
  const Row rows[] = {
      {{false, 0, 0}, V::ignore},
      {{false, kOrigin, kPairing}, V::ignore},
      {{true, 0, 0}, V::retire_and_reissue},
      {{true, kOrigin - 1, kPairing - 1}, V::retire_and_reissue},
      {{true, 0, kPairing}, V::retire_and_end},
      {{true, kOrigin - 1, kPairing}, V::retire_and_end},
      {{true, kOrigin, 0}, V::return_and_end},
      {{true, kOrigin + 5, kPairing}, V::return_and_end},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(Coord_pairings::judge_port_in_use(rows[i].claim), rows[i].verdict) << "row " << i;
  }
}

TEST(PortClaimRule, TheCoordinatorsTestFindsAListenerAndOnlyThat) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Binding to port 0 lets the system choose a free port, and getsockname reads back which one.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);
  // Only a listening socket counts as held, and only while it is open: the same port reads as free
  // before listen and after close.
  EXPECT_FALSE(Portmanager::port_held(port)) << "bound, not listening: a listener may take it";
  ASSERT_EQ(listen(fd, 1), 0);
  EXPECT_TRUE(Portmanager::port_held(port));
  close(fd);
  EXPECT_FALSE(Portmanager::port_held(port));
}

// A cooling port returns once the probe finds it free, but not before its settling time (a
// sender may still be about to listen on it), and a retired one only after its delay.
TEST(PortRule, ACoolingPortFoundFreeReturnsAfterItsSettlingTime) {
  using S = Portmanager::State;
  constexpr int64_t kMs = 1000000;
  constexpr int64_t kNow = 1000 * kMs;
  Portmanager::Timing timing;
  // With settle_ms 5, cooling sets test_from_ns to 5 ms after now. A port whose listener is known
  // to be bound is tested at once, and its until_ns is unchanged.
  timing.settle_ms = 5;
  const auto cooled = Portmanager::next_state({S::taken, 0}, Portmanager::Port_event::cool, kNow,
                                              timing);
  ASSERT_TRUE(cooled);
  EXPECT_EQ(cooled->test_from_ns, kNow + 5 * kMs);
  const auto bound = Portmanager::next_state({S::taken, 0}, Portmanager::Port_event::cool_bound,
                                             kNow, timing);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->test_from_ns, kNow) << "a listener known to be bound only closes: test at once";
  EXPECT_EQ(bound->until_ns, cooled->until_ns);
  struct Row {
    Portmanager::Port_state at;
    bool applies;
  };
  // The third field is test_from_ns. Found_free applies only to a cooling port whose test_from_ns
  // has arrived: kNow passes and kNow + 1 does not. Retired, taken and free ports never return
  // through this event.
  const Row rows[] = {
      {{S::cooling, kNow + kMs, kNow}, true},
      {{S::cooling, kNow + kMs, kNow + 1}, false},
      {{S::retired, kNow + kMs, 0}, false},
      {{S::taken, 0, 0}, false},
      {{S::free, 0, 0}, false},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    auto next = Portmanager::next_state(rows[i].at, Portmanager::Port_event::found_free, kNow,
                                        timing);
    EXPECT_EQ(next.has_value(), rows[i].applies) << "row " << i;
    if (next) {
      EXPECT_EQ(next->state, S::free) << "row " << i;
    }
  }
}

// With the real probe: a port another program listens on is not handed out while it does, and an
// abandoned port comes back as soon as it can be bound, long before its cooling time.
TEST(Portmanager, ProbedPoolSkipsHeldPortsAndTakesBackFreedOnes) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ASSERT_EQ(listen(fd, 1), 0);
  const int port = ntohs(sa.sin_port);
  // Passing port - 1 as the coordinator port gives a pool of exactly the one port the listener
  // holds. While the listener is open, the probe makes try_pop find nothing.
  Portmanager pool(port - 1, port);
  Portmanager::Timing timing;
  // One hour of cooling and no settling time: the port can come back straight away only if the
  // probe finds it free.
  timing.abandoned_ms = 3600 * 1000;
  timing.settle_ms = 0;
  pool.set_timing(timing);
  pool.set_probe(Portmanager::port_held);
  EXPECT_EQ(pool.try_pop(), nullptr) << "handed out a port another program listens on";
  close(fd);
  const std::string name = std::to_string(port);
  ASSERT_STREQ(pool.try_pop(), name.c_str());
  EXPECT_TRUE(pool.release_later(name));
  EXPECT_STREQ(pool.try_pop(), name.c_str()) << "an abandoned port nobody holds kept cooling";
}

// Which pairing gives its port back when none is free, as the shared rule decides over the
// pool's table of stages.
TEST(PortTakeBack, TheOriginHoldingMostGivesBackItsLeastUsefulPairing) {
  using H = Coord_pairings::Port_holder;
  // kPast is 3000 ms in nanoseconds. A holder is its origin, whether the viewer connected, and its
  // age. Each case lists the indices take_back may return, with -1 meaning that nobody gives back.
  constexpr int64_t kPast = 3000 * 1000000LL;  // past the grace
  constexpr int64_t kNew = 0;
  struct Case {
    const char* name;
    std::vector<H> pairings;
    uint64_t newcomer;
    std::vector<int> outcomes;  // any of these, whatever the luck
  };
  // Twenty holders from five origins against newcomer 9, which holds none, so any index may be
  // returned.
  std::vector<H> crowd;  // five origins holding four each, nobody connected
  for (uint64_t origin = 1; origin <= 5; ++origin) {
    for (int i = 0; i < 4; ++i) crowd.push_back({origin, false, kPast});
  }
  std::vector<int> any_of_crowd;
  for (int i = 0; i < 20; ++i) any_of_crowd.push_back(i);
  const Case cases[] = {
      {"no pairing to give back", {}, 1, {-1}},
      {"a crowd of five origins holding the pool", crowd, 9, any_of_crowd},
      {"the one nobody connected to", {{1, true, kPast}, {1, false, kPast}, {2, false, kPast}}, 3,
       {1}},
      {"no age floor: the most-holding origin's newest",
       {{1, false, kNew}, {1, false, kNew}, {2, true, kPast}}, 3, {0, 1}},
      {"a tie within the grace: the request waits", {{1, false, kNew}, {2, false, kNew}}, 3, {-1}},
      {"a tie past the grace: the request waits too", {{1, false, kNew}, {2, false, kPast}}, 3,
       {-1}},
      {"its own origin holds most: nothing", {{1, false, kNew}, {1, false, kNew}}, 1, {-1}},
  };
  for (const Case& c : cases) {
    for (uint64_t luck = 0; luck < 32; ++luck) {
      // The newcomer's cap is 4, and 32 luck values are spread by a fixed multiplier; every result
      // must be among the case's outcomes.
      const int way = Coord_pairings::take_back(c.pairings, c.newcomer, 4, luck * 0x9e3779b9);
      EXPECT_NE(std::find(c.outcomes.begin(), c.outcomes.end(), way), c.outcomes.end())
          << c.name << ", luck " << luck << ": " << way;
    }
  }
}

// The pool as a place for random crowds of 1 to 1000 origins. The cap per origin is checked
// before a port is sought, so the rule sees none of its own.
struct Port_place {
  // The cap is 21 against 20 places: the newcomer plus its holders is at most 21, so the property
  // never finds an origin at its cap here.
  size_t places() const { return 20; }
  size_t per_origin(uint64_t) const { return places() + 1; }
  int stages() const { return 2; }  // nobody connected, the viewer connected
  // Ages run up to twice the grace, so roughly half of the holders are past it.
  int64_t longest_age_ns() const { return 2 * Coord_pairings::kPairingGraceMs * 1000000; }
  bool past_grace(const place_property::Member& m) const {
    return m.age_ns >= Coord_pairings::kPairingGraceMs * 1000000;
  }
  // Pool holders carry no leaving state here, so every holder may go.
  bool may_go(const place_property::Member&, uint64_t) const { return true; }
  zyk::place::Choice choose(const std::vector<place_property::Member>& crowd, uint64_t newcomer,
                            uint64_t luck) const {
    // Below 20 holders, the newcomer is simply admitted. Otherwise, stage 1 maps to a connected
    // viewer, and take_back's -1 becomes a refusal with nobody ended.
    if (crowd.size() < places()) return {true, -1};
    std::vector<Coord_pairings::Port_holder> pairings;
    for (const auto& m : crowd) pairings.push_back({m.origin, m.stage == 1, m.age_ns});
    const int way = Coord_pairings::take_back(pairings, newcomer,
                                              static_cast<int>(per_origin(newcomer)), luck);
    return {way >= 0, way};
  }
};

TEST(PortTakeBack, HoldsForRandomCrowdsOfManyOrigins) {
  place_property::Tally tally;
  // 3000 seeded rounds. The tally thresholds show that rounds with a newcomer below the most and
  // rounds with a tie actually occurred, not only easy ones.
  EXPECT_TRUE(place_property::holds(Port_place{}, 0x9047, 3000, &tally));
  EXPECT_GT(tally.promised, 50);
  EXPECT_GT(tally.ties, 10);
}

TEST(Portmanager, PopWaitsUntilAPortIsRecycled) {
  // One port, 7201: after the first pop, the pop on the other thread blocks. The 100 ms timeout
  // shows it is waiting, and recycling the port wakes it with that same port. The two-minute bound
  // only keeps a hang from stalling the run.
  Portmanager pool(7200, 7201);
  const std::string only = pool.pop();
  auto waiting = std::async(std::launch::async, [&] { return std::string(pool.pop()); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(pool.recycle(only), 1);
  ASSERT_EQ(waiting.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), only);
}

}  // namespace
