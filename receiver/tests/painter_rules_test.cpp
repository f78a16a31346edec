// The painter's rules as tables: what a chosen session paints, how large a band a turn paints,
// what a later frame makes obsolete in a secondary queue, and what a session's bound does with a
// packet past it.
#include "receiver/engine/painter_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// One row of the lane-choice table: what is queued for the main stream, whether a main frame is
// open, whether a secondary frame is ready, and the lane expected. ack_after_secondary defaults to
// false, so most rows give only four values.
struct take_case {
  const char* name;
  bool main_queued, main_in_progress, secondary_ready;
  lane_take expected;
  bool ack_after_secondary = false;
};

struct LaneTake : testing::TestWithParam<take_case> {};

// Each row goes straight into painter_lane_take with its four flags in the order the struct lists
// them, and the test compares the lane it returns.
TEST_P(LaneTake, MainFirstSecondaryWhenNoMainFrameIsOpen) {
  const take_case& c = GetParam();
  EXPECT_EQ(painter_lane_take(c.main_queued, c.main_in_progress, c.secondary_ready,
                              c.ack_after_secondary),
            c.expected);
}

// Compare MainBeforeSecondary with AckWaitsForTheSecondaryFrameBeforeIt. Both have main queued and
// secondary ready, but setting the acknowledgement flag turns main into secondary. Once the
// secondary frame is not ready, or a main frame is open, the acknowledgement flag changes nothing
// and main goes.
INSTANTIATE_TEST_SUITE_P(
    Table, LaneTake,
    testing::Values(take_case{"Nothing", false, false, false, lane_take::none},
                    take_case{"MainOnly", true, false, false, lane_take::main},
                    take_case{"MainBeforeSecondary", true, false, true, lane_take::main},
                    take_case{"SecondaryAlone", false, false, true, lane_take::secondary},
                    // The window's frame count would mix the two: the main frame is awaited.
                    take_case{"SecondaryWaitsForAnOpenMainFrame", false, true, true,
                              lane_take::none},
                    take_case{"OpenMainFrameGoesOn", true, true, true, lane_take::main},
                    // Its answer would tell the sender a frame was painted that was not.
                    take_case{"AckWaitsForTheSecondaryFrameBeforeIt", true, false, true,
                              lane_take::secondary, true},
                    take_case{"AckAfterAnIncompleteSecondaryFrameGoes", true, false, false,
                              lane_take::main, true},
                    take_case{"AckBehindAnOpenMainFrameGoes", true, true, true, lane_take::main,
                              true}),
    [](const testing::TestParamInfo<take_case>& info) { return std::string(info.param.name); });

// served is what the lane has been charged so far, floor is the charge it is measured against, and
// run_on is the allowance taken off that floor.
struct charge_case {
  const char* name;
  int64_t served, floor, run_on;
  bool another_busy;
  int64_t expected;
};

struct ReturningCharge : testing::TestWithParam<charge_case> {};

TEST_P(ReturningCharge, ARunOnBelowTheFloorWhileAnotherIsBusyAndNoTimeSavedUp) {
  const charge_case& c = GetParam();
  EXPECT_EQ(painter_returning_charge(c.served, c.floor, c.run_on, c.another_busy), c.expected);
}

// Worked: the floor 5000 less the run-on 1000 is 4000. A lane served 100 or INT64_MIN rises to
// that 4000. With no session busy it gets the whole floor of 5000. A lane already at 4500 keeps
// 4500, and a zero run-on leaves the floor of 5000.
INSTANTIATE_TEST_SUITE_P(
    Table, ReturningCharge,
    testing::Values(
        // Level with the floor, a busy session would run on past it for a whole run-on.
        charge_case{"BesideABusySession", 100, 5000, 1000, true, 4000},
        charge_case{"NobodyBusy", 100, 5000, 1000, false, 5000},
        charge_case{"ChargedMoreThanThatKeepsItsCharge", 4500, 5000, 1000, true, 4500},
        charge_case{"NewLane", INT64_MIN, 5000, 1000, true, 4000},
        charge_case{"NoRunOn", 100, 5000, 0, true, 5000}),
    [](const testing::TestParamInfo<charge_case>& info) { return std::string(info.param.name); });

// Each lane_state is brace-initialised in the field order the comment gives, so a row like {0,
// true, false, true, true} is a ready lane that is behind and recent.
struct hold_case {
  const char* name;
  std::vector<lane_state> lanes;  // served, ready, frame_open, behind, recent
  bool expected;
};

struct HoldsBack : testing::TestWithParam<hold_case> {};

TEST_P(HoldsBack, OnlyWhenABacklogIsAllThereIsAndASessionWasPaintedJustNow) {
  const hold_case& c = GetParam();
  // The lane count is passed as an int, so an empty table passes zero lanes.
  EXPECT_EQ(painter_holds_back(c.lanes.data(), int(c.lanes.size())), c.expected);
}

// Going by these rows, the painter holds back only when every ready lane is behind and some lane
// was painted recently. If one ready lane keeps up, if no lane is recent, or if nothing is ready,
// the answer is false.
INSTANTIATE_TEST_SUITE_P(
    Table, HoldsBack,
    testing::Values(
        hold_case{"BacklogBesideASessionPaintedJustNow",
                  {{0, true, false, true, true}, {0, false, false, false, true}}, true},
        hold_case{"TheOtherSessionHasWork",
                  {{0, true, false, true, true}, {0, true, false, false, true}}, false},
        hold_case{"TheOtherSessionWasPaintedLongAgo",
                  {{0, true, false, true, false}, {0, false, false, false, false}}, false},
        hold_case{"TheReadyLaneKeepsUp",
                  {{0, true, false, false, false}, {0, false, false, false, true}}, false},
        hold_case{"TwoBacklogs",
                  {{0, true, false, true, true}, {0, true, false, true, false},
                   {0, false, false, false, true}},
                  true},
        hold_case{"NothingReady", {{0, false, false, false, true}}, false},
        hold_case{"NoLanes", {}, false}),
    [](const testing::TestParamInfo<hold_case>& info) { return std::string(info.param.name); });

struct turn_charge_case {
  const char* name;
  int64_t ticks;
  bool behind;
  int64_t expected;
};

struct TurnCharge : testing::TestWithParam<turn_charge_case> {};

// The charge is the measured ticks, times eight when the window is behind. A negative tick count
// from the clock is charged as zero.
TEST_P(TurnCharge, EightTimesThePaintingTimeForAWindowHoldingAFullBacklog) {
  const turn_charge_case& c = GetParam();
  EXPECT_EQ(painter_turn_charge(c.ticks, c.behind), c.expected);
}

// Worked: 700 ticks behind is 8 × 700 = 5600. Keeping up stays 700, and −5 behind gives 0.
INSTANTIATE_TEST_SUITE_P(
    Table, TurnCharge,
    testing::Values(turn_charge_case{"KeepingUp", 700, false, 700},
                    turn_charge_case{"Behind", 700, true, 5600},
                    turn_charge_case{"ABackwardClockChargesNothing", -5, true, 0}),
    [](const testing::TestParamInfo<turn_charge_case>& info) {
      return std::string(info.param.name);
    });

// ticks_per_mpixel is the painting estimate and budget is the ticks one turn may take, both in
// nanoseconds.
struct band_case {
  const char* name;
  int32_t width;
  int64_t ticks_per_mpixel, budget;
  int32_t expected;
};

struct BandWithinBudget : testing::TestWithParam<band_case> {};

TEST_P(BandWithinBudget, ShrinksWithMeasuredTimeWithinItsBounds) {
  const band_case& c = GetParam();
  EXPECT_EQ(band_rows_within(c.width, c.ticks_per_mpixel, c.budget), c.expected);
}

constexpr int64_t kMs = 1000000;  // ticks are nanoseconds

// The largest band is 64 rows at width 16384 and 1048 at width 1000, each within 4,194,304 bytes
// of four-byte pixels. The least band is 262,144 bytes, rounded down to whole rows with at least
// one: 65 rows of 1000, 4 rows of 16384, and 1 row at 100000. The fast rows divide 1,000,000
// pixels by the width: 1,000,000 / 16384 rounds down to 61.
INSTANTIATE_TEST_SUITE_P(
    Table, BandWithinBudget,
    testing::Values(
        // Nothing measured yet, or no budget: the largest band.
        band_case{"NotMeasured", 16384, 0, kMs, 64}, band_case{"NoBudget", 16384, 5 * kMs, 0, 64},
        // 1 ms a megapixel: a millisecond paints 61 rows of 16384.
        band_case{"FastMachine", 16384, kMs, kMs, 61},
        band_case{"FastMachineNarrowStripe", 1000, kMs, kMs, 1000},
        band_case{"NeverAboveTheLargest", 1000, 1, kMs, 1048},
        // 100 ms a megapixel: ten thousand pixels a millisecond, but never below the least band.
        band_case{"SlowMachine", 1000, 100 * kMs, kMs, 65},
        band_case{"SlowMachineWideStripe", 16384, 100 * kMs, kMs, 4},
        band_case{"WiderThanTheLeastBand", 100000, 100 * kMs, kMs, 1}),
    [](const testing::TestParamInfo<band_case>& info) { return std::string(info.param.name); });

// The second argument is pixels painted. With 1,000,000 pixels, the ticks are already per
// megapixel. From 4 ms, a measure of 8 ms moves the estimate a quarter of the way: 4 + (8 − 4) / 4
// = 5 ms. A measure of 0 is raised to 1 tick, so 4,000,000 + (1 − 4,000,000) / 4, truncated, gives
// 3,000,001.
TEST(PaintingEstimate, StartsAtTheFirstMeasureAndMovesAQuarterOfTheWay) {
  EXPECT_EQ(painting_estimate(0, 1000000, 4 * kMs), 4 * kMs);
  EXPECT_EQ(painting_estimate(4 * kMs, 1000000, 8 * kMs), 5 * kMs);
  EXPECT_EQ(painting_estimate(4 * kMs, 1000000, 0), 3000001) << "a band costs at least a tick";
  EXPECT_EQ(painting_estimate(4 * kMs, 0, 8 * kMs), 4 * kMs) << "nothing painted, nothing learnt";
}

// queued_frame is read only when queue_empty is false. The empty-queue rows set it to zero.
struct place_case {
  const char* name;
  int32_t main_frame;
  bool queue_empty;
  int32_t queued_frame, frame;
  secondary_place expected;
};

struct SecondaryPlace : testing::TestWithParam<place_case> {};

TEST_P(SecondaryPlace, ALaterFrameReplacesAndOnePastTheMainStreamIsRefused) {
  const place_case& c = GetParam();
  EXPECT_EQ(painter_secondary_place(c.main_frame, c.queue_empty, c.queued_frame, c.frame),
            c.expected);
}

// A newer frame than the queued one (5 → 6) replaces it, and the same frame appends. Once the main
// stream's frame is past the incoming frame, it is refused, even into an empty queue. When the
// main frame equals the incoming frame, it still appends.
INSTANTIATE_TEST_SUITE_P(
    Table, SecondaryPlace,
    testing::Values(place_case{"EmptyQueue", 0, true, 0, 5, secondary_place::append},
                    place_case{"SameFrame", 3, false, 5, 5, secondary_place::append},
                    place_case{"LaterFrame", 3, false, 5, 6, secondary_place::replace},
                    place_case{"MainAtTheFrame", 5, false, 5, 5, secondary_place::append},
                    place_case{"MainPastTheFrame", 6, false, 5, 5, secondary_place::refuse},
                    place_case{"MainPastAnEmptyQueue", 6, true, 0, 5, secondary_place::refuse}),
    [](const testing::TestParamInfo<place_case>& info) { return std::string(info.param.name); });

// With the first flag true, the packet is accepted whatever the second flag says. With it false,
// the second flag chooses between refusing just the packet and ending the session.
TEST(BoundVerdict, PastTheBoundAPacketGoesAndOneTheSessionNeedsEndsIt) {
  EXPECT_EQ(painter_bound_verdict(true, true), bound_verdict::accept);
  EXPECT_EQ(painter_bound_verdict(true, false), bound_verdict::accept);
  EXPECT_EQ(painter_bound_verdict(false, true), bound_verdict::refuse);
  // A frame end, acknowledgement request or new window once passed a full bound.
  EXPECT_EQ(painter_bound_verdict(false, false), bound_verdict::end_session);
}

}  // namespace
