/*
 * Checks how plan_stripes cuts a frame of some height into a count of stripes, each a whole number
 * of MCU rows high except the last, and how the subsampling setting picks a sampling and its MCU
 * height. Each case gives the height, the stripe count asked for, the MCU height and a one-MCU-row
 * flag, then the expected rows per stripe, stripe count and last stripe rows. The test also checks
 * that the stripes cover the height exactly.
 */
#include <gtest/gtest.h>

#include "overload/core/capture.h"

namespace {

struct plan_case {
  int32_t height, n, mcu;
  bool one_mcu_row;
  int32_t rows, count, last;
};

std::ostream& operator<<(std::ostream& os, const plan_case& c) {
  return os << "h=" << c.height << " n=" << c.n << " m=" << c.mcu << (c.one_mcu_row ? " udp" : "");
}

class StripePlan : public ::testing::TestWithParam<plan_case> {};

TEST_P(StripePlan, RowsCountAndLastStripe) {
  const plan_case& c = GetParam();
  const stripe_plan p = plan_stripes(c.height, c.n, c.mcu, c.one_mcu_row);
  EXPECT_EQ(p.rows, c.rows);
  EXPECT_EQ(p.count, c.count);
  EXPECT_EQ(p.last_rows, c.last);
  // Coverage rule: 600 rows in 4 gives 150, cut to 144, and 4 × 144 + 24 = 600, so there are 5
  // stripes and the last has 24. A zero-height plan has no stripes and is skipped.
  if (p.count > 0) {
    EXPECT_EQ((p.count - 1) * p.rows + p.last_rows, c.height);
  }
}

// With MCU 16, 480/4 = 120 becomes 112, and 4 × 112 + 32 = 480. One MCU row per stripe at 600
// gives 37 × 16 + 8.
INSTANTIATE_TEST_SUITE_P(
    Plans, StripePlan,
    ::testing::Values(plan_case{600, 4, 8, false, 144, 5, 24},   // 150 rounded down to 144
                      plan_case{480, 4, 8, false, 120, 4, 120},  // a multiple of 8 stays
                      plan_case{480, 4, 16, false, 112, 5, 32},
                      plan_case{600, 4, 16, true, 16, 38, 8},    // one MCU row per stripe
                      plan_case{3, 4, 8, false, 3, 1, 3},        // fewer rows than stripes
                      plan_case{7, 1, 8, false, 7, 1, 7},        // rows below the MCU height
                      plan_case{100, 0, 8, false, 96, 2, 4},    // a count below 1 counts as 1
                      plan_case{0, 4, 8, false, 0, 0, 0}));

// Setting 1 selects 4:2:0 with 16-row MCUs and 4 selects 4:4:4 with 8. Every other value checked
// selects 4:2:2 with 8.
TEST(Sampling, SubsamplingSettingChoosesSamplingAndMcuHeight) {
  EXPECT_EQ(sampling_of(1), JRT_SAMPLING_420);
  EXPECT_EQ(mcu_rows_of(sampling_of(1)), 16);
  EXPECT_EQ(sampling_of(4), JRT_SAMPLING_444);
  EXPECT_EQ(mcu_rows_of(sampling_of(4)), 8);
  for (int other : {0, 2, 3, 7}) {
    EXPECT_EQ(sampling_of(other), JRT_SAMPLING_422);
    EXPECT_EQ(mcu_rows_of(sampling_of(other)), 8);
  }
}

}  // namespace
