// The data-port pool: its range, first-in first-out hand-out, the ports it refuses to take back,
// and the timed returns of abandoned and retired ports.
#include <cstdlib>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "protocol/portmanager.h"

namespace {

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
  EXPECT_STREQ(pool.try_pop(), std::to_string(r.coord_port + 1).c_str());
}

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
  setenv("HBQ_COORDINATOR_PORT", "7400", 1);
  setenv("HBQ_TOP_PORT", "7405", 1);
  Portmanager pool;
  EXPECT_EQ(pool.coord_port(), 7400);
  EXPECT_EQ(pool.pool_size(), 5u);
  unsetenv("HBQ_COORDINATOR_PORT");
  unsetenv("HBQ_TOP_PORT");
}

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
  Portmanager pool(7200, 7203);
  Portmanager::Timing timing;
  timing.abandoned_ms = 100;
  timing.retired_ms = 400;
  pool.set_timing(timing);
  const std::string abandoned = pool.pop();
  const std::string retired = pool.pop();
  EXPECT_TRUE(pool.release_later(abandoned));
  EXPECT_TRUE(pool.mark_in_use(retired));
  EXPECT_EQ(pool.recycle(retired), 0);  // a retired port is not taken
  EXPECT_EQ(pool.free_count(), 1u);

  // Waiting for a port ends when the abandoned one is back.
  EXPECT_STREQ(pool.pop(), "7203");
  EXPECT_STREQ(pool.pop(), abandoned.c_str());
  EXPECT_STREQ(pool.pop(), retired.c_str());
}

TEST(Portmanager, PopWaitsUntilAPortIsRecycled) {
  Portmanager pool(7200, 7201);
  const std::string only = pool.pop();
  auto waiting = std::async(std::launch::async, [&] { return std::string(pool.pop()); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(pool.recycle(only), 1);
  ASSERT_EQ(waiting.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), only);
}

}  // namespace
