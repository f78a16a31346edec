#include "jrt/libjrt/frame_skip.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <ostream>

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
