#include "jrt/libjrt/frame_skip.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The two ends' offsets.
constexpr double kSender = -2.0;
constexpr double kReceiver = 0.0;

struct count_case {
  const char* name;
  int32_t queued;
  double fraction, bias, intercept;
  int32_t most;
  int32_t want;
};
std::ostream& operator<<(std::ostream& os, const count_case& c) { return os << c.name; }

class SkipCount : public ::testing::TestWithParam<count_case> {};

TEST_P(SkipCount, IsHeldToItsRangeWhateverTheSettings) {
  const count_case& c = GetParam();
  EXPECT_EQ(jrt_skip_count(c.queued, c.fraction, c.bias, c.intercept, c.most), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SkipCount,
    ::testing::Values(
        count_case{"sender_defaults", 5, 1.0, kSender, 0.0, INT32_MAX, 3},
        count_case{"receiver_defaults", 7, 1.0, kReceiver, 0.0, 7, 7},
        count_case{"truncated_toward_zero", 7, 0.5, kReceiver, 0.0, 7, 3},
        count_case{"receiver_never_beyond_the_backlog", 6, 1.0, kReceiver, 10.0, 6, 6},
        count_case{"below_one_is_one", 5, 1.0, kSender, -10.0, INT32_MAX, 1},
        count_case{"between_zero_and_one_is_one", 3, 0.5, kReceiver, -0.4, 3, 1},
        count_case{"most_below_one_is_one", 0, 1.0, kReceiver, 5.0, 0, 1},
        count_case{"huge_fraction", 5, 1e300, kSender, 0.0, INT32_MAX, INT32_MAX},
        count_case{"huge_fraction_receiver", 5, 1e300, kReceiver, 0.0, 5, 5},
        count_case{"just_past_int32", 1, 2147483649.0, kReceiver, 0.0, INT32_MAX, INT32_MAX},
        count_case{"huge_negative_fraction", 5, -1e300, kSender, 0.0, INT32_MAX, 1},
        count_case{"infinite_fraction", 5, kInf, kSender, 0.0, INT32_MAX, INT32_MAX},
        count_case{"negative_infinite_fraction", 5, -kInf, kReceiver, 0.0, 5, 1},
        count_case{"fraction_no_number", 5, kNaN, kSender, 0.0, INT32_MAX, 1},
        count_case{"zero_queued_infinite_fraction", 0, kInf, kReceiver, 0.0, 5, 1},  // 0 x inf
        count_case{"huge_intercept", 5, 1.0, kSender, 1e300, INT32_MAX, INT32_MAX},
        count_case{"huge_negative_intercept", 5, 1.0, kReceiver, -1e300, 5, 1},
        count_case{"infinite_intercept", 5, 1.0, kReceiver, kInf, 5, 5},
        count_case{"negative_infinite_intercept", 5, 1.0, kSender, -kInf, INT32_MAX, 1},
        count_case{"intercept_no_number", 5, 1.0, kReceiver, kNaN, 5, 1},
        count_case{"infinities_cancel", 5, kInf, kReceiver, -kInf, 5, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// For settings in range the count is what each end computed before the rule was shared.
TEST(SkipCount, SaneSettingsGiveEachEndsFormerCount) {
  for (int32_t queued = 0; queued <= 40; ++queued) {
    for (double fraction : {0.0, 0.25, 0.5, 1.0, 1.5, 3.0}) {
      for (double intercept : {-3.5, -0.4, 0.0, 0.7, 10.0}) {
        int32_t sender = int32_t(double(queued) * fraction - 2.0 + intercept);
        if (sender < 1) sender = 1;
        EXPECT_EQ(jrt_skip_count(queued, fraction, kSender, intercept, INT32_MAX), sender)
            << queued << " " << fraction << " " << intercept;
        int64_t receiver = int64_t(std::trunc(queued * fraction + intercept));
        if (receiver > queued) receiver = queued;
        if (receiver < 1) receiver = 1;
        EXPECT_EQ(jrt_skip_count(queued, fraction, kReceiver, intercept, queued), receiver)
            << queued << " " << fraction << " " << intercept;
      }
    }
  }
}

}  // namespace

namespace {

// The transitions both ends take, packet by packet: P a packet of a frame, E its frame end, a
// digit a frame end at which the window lags by that run.
struct step_case {
  const char* name;
  const char* packets;
  const char* delivered;  // per packet: 1 delivered, 0 dropped
  jrt_skip_state end;
};
std::ostream& operator<<(std::ostream& os, const step_case& c) { return os << c.name; }

class SkipStep : public ::testing::TestWithParam<step_case> {};

TEST_P(SkipStep, DropsWholeFramesAndDeliversAWholeFrameBetweenRuns) {
  const step_case& c = GetParam();
  jrt_skip_state state = jrt_skip_state::normal;
  int32_t count = 0;
  std::string delivered;
  for (const char* p = c.packets; *p; ++p) {
    const bool frame_end = *p != 'P';
    const int32_t run = *p >= '1' && *p <= '9' ? *p - '0' : 0;
    delivered += jrt_skip_step(state, count, frame_end, run) ? '1' : '0';
  }
  EXPECT_EQ(delivered, c.delivered);
  EXPECT_EQ(state, c.end);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SkipStep,
    ::testing::Values(
        step_case{"no_lag", "PEPE", "1111", jrt_skip_state::normal},
        // The frame end that finds the lag is delivered; the run drops the frames after it.
        step_case{"run_of_two", "P2PEPEPE", "11000011", jrt_skip_state::normal},
        step_case{"lag_on_a_pixel_packet_starts_nothing", "PPE", "111", jrt_skip_state::normal},
        // After a run the next frame is delivered whole, even when the lag is found at once:
        // the receiver once started a new run at that frame's end.
        step_case{"frame_after_a_run_is_whole", "P1PEP1P1", "11001111", jrt_skip_state::skipping},
        step_case{"run_still_going", "P3PEPE", "110000", jrt_skip_state::skipping}));

}  // namespace
