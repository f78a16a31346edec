// The choice between the synchronous and the asynchronous read-back, from the capture times of a
// context's first frames.
#include <gtest/gtest.h>

#include <vector>

#include "overload/core/async_readback.h"

namespace {

struct choice_case {
  const char* name;
  std::vector<double> sync_ms, async_ms;  // async: the first frame is not timed
  readback_mode chosen;
};

void PrintTo(const choice_case& c, std::ostream* os) { *os << c.name; }

class ReadbackChoice : public ::testing::TestWithParam<choice_case> {};

TEST_P(ReadbackChoice, TrialsBothWaysThenTheClearlyFasterOne) {
  const choice_case& c = GetParam();
  context_readback context;
  for (int i = 0; i < 8; ++i) {  // the warm-up: slow, and not counted
    ASSERT_EQ(context.next_mode(), readback_mode::sync);
    context.record_time(readback_mode::sync, 1000);
  }
  for (double ms : c.sync_ms) {
    ASSERT_EQ(context.next_mode(), readback_mode::sync);
    context.record_time(readback_mode::sync, ms);
  }
  for (double ms : c.async_ms) {
    ASSERT_EQ(context.next_mode(), readback_mode::async);
    context.record_time(readback_mode::async, ms);
  }
  EXPECT_EQ(context.next_mode(), c.chosen);
  context.record_time(c.chosen == readback_mode::sync ? readback_mode::async : readback_mode::sync,
                      0.001);
  EXPECT_EQ(context.next_mode(), c.chosen) << "the choice stays";
}

// A frame left waiting goes out by the worker after twice the frame interval, never sooner than
// 20 ms (a steady program takes its own frames) nor later than 100 ms (the pause stays short).
TEST(WorkerHold, TwiceTheFrameIntervalWithinBounds) {
  using std::chrono::milliseconds;
  const struct {
    milliseconds since_previous, hold;
  } cases[] = {{milliseconds(0), milliseconds(20)},   {milliseconds(5), milliseconds(20)},
               {milliseconds(16), milliseconds(32)},  {milliseconds(40), milliseconds(80)},
               {milliseconds(60), milliseconds(100)}, {milliseconds(100000), milliseconds(100)}};
  for (const auto& c : cases) {
    EXPECT_EQ(worker_hold(c.since_previous).count(), c.hold.count()) << c.since_previous.count();
  }
  // The first frame of a context: no previous one.
  EXPECT_EQ(worker_hold(std::chrono::steady_clock::now().time_since_epoch()).count(), 100);
}

const std::vector<double> kEight10 = {10, 10, 10, 10, 10, 10, 10, 10};

INSTANTIATE_TEST_SUITE_P(
    Medians, ReadbackChoice,
    ::testing::Values(
        // The untimed first asynchronous frame (0.1 ms: nothing to hand on yet) does not count.
        choice_case{"async_clearly_faster", kEight10, {0.1, 5, 5, 5, 5, 5, 5, 5, 5},
                    readback_mode::async},
        choice_case{"tie_keeps_sync", kEight10, {0.1, 10, 10, 10, 10, 10, 10, 10, 10},
                    readback_mode::sync},
        choice_case{"slightly_faster_is_not_enough", kEight10,
                    {0.1, 9.5, 9.5, 9.5, 9.5, 9.5, 9.5, 9.5, 9.5}, readback_mode::sync},
        // Medians: one slow outlier each way does not decide.
        choice_case{"outliers_ignored", {10, 10, 10, 10, 10, 10, 10, 500},
                    {0.1, 5, 5, 5, 5, 5, 5, 5, 400}, readback_mode::async},
        choice_case{"async_slower", kEight10, {0.1, 14, 14, 14, 14, 14, 14, 14, 14},
                    readback_mode::sync}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
