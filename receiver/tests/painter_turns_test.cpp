// Sessions sharing the painter take turns: the choice of the next lane, the order packets of two
// sessions come out of the queues, and the real painter thread painting one session's frame
// while another has a backlog.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "receiver/engine/backend.h"
#include "receiver/engine/painter.h"
#include "receiver/tests/receiver_test_support.h"

namespace {

using receiver_test::log;

struct lane_case {
  const char* name;
  std::vector<int64_t> served;
  std::vector<bool> ready;
  int last;
  int expected;
};

struct NextLane : testing::TestWithParam<lane_case> {};

TEST_P(NextLane, ServesTheReadyLaneServedLeastAndTiesInTurn) {
  const lane_case& c = GetParam();
  dp packet;
  std::vector<painter_lane> lanes(c.served.size());
  for (size_t i = 0; i < lanes.size(); ++i) {
    lanes[i].served = c.served[i];
    if (c.ready[i]) lanes[i].queue.head = lanes[i].queue.tail = &packet;
  }
  EXPECT_EQ(painter_next_lane(lanes.data(), int(lanes.size()), c.last), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NextLane,
    testing::Values(
        lane_case{"NoLanes", {}, {}, -1, -1},
        lane_case{"NothingQueued", {0, 0}, {false, false}, 0, -1},
        lane_case{"OnlyOneReady", {500, 0}, {true, false}, 1, 0},
        lane_case{"LeastServedWins", {900, 10, 400}, {true, true, true}, 1, 1},
        lane_case{"AnIdleLaneServedLessIsPassedOver", {900, 10, 400}, {true, false, true}, 0, 2},
        lane_case{"TieGoesToTheLaneAfterTheLastServed", {7, 7, 7}, {true, true, true}, 0, 1},
        lane_case{"TieWrapsAround", {7, 7, 7}, {true, true, true}, 2, 0},
        lane_case{"TieSkipsLanesWithNothingQueued", {7, 7, 7}, {true, false, true}, 0, 2},
        lane_case{"LastOutOfRangeStartsAtTheFirst", {3, 3}, {true, true}, 5, 0},
        lane_case{"NoLastYet", {3, 3}, {true, true}, -1, 0}),
    [](const testing::TestParamInfo<lane_case>& info) { return std::string(info.param.name); });

// Two sessions on a painter without threads: the test takes the packets itself (nothing is
// charged, so sessions with packets waiting alternate).
struct TwoSessions : testing::Test {
  std::unique_ptr<Jrt_painter> painter;
  std::unique_ptr<window_table> a{window_table_create()}, b{window_table_create()};
  wndw* heavy = &a->records[0];
  wndw* honest = &b->records[0];

  void SetUp() override {
    receiver_set_window_backend(&receiver_test::kRecordingBackend);
    heavy->appWindow = 0xA;
    honest->appWindow = 0xB;
    painter = std::make_unique<Jrt_painter>(painter_settings{}, 0);
  }
  void TearDown() override {
    painter.reset();
    receiver_set_window_backend(nullptr);
  }
  void stripe(wndw* w, int frame) {
    painter->pixels_packet(w, frame, 0, 0, 0, 1, 1, nullptr, 0, 0, nullptr);
  }
};

struct backlog_case {
  const char* name;
  int backlog;         // stripes of the heavy session queued first
  int taken_before;    // packets the painter takes before the honest frame comes
  int honest_stripes;  // stripes of the honest frame (then its frame end)
};

struct HonestFrameBesideABacklog : TwoSessions, testing::WithParamInterface<backlog_case> {};

TEST_P(HonestFrameBesideABacklog, EachOfItsPacketsComesWithinOneOfTheBacklog) {
  const backlog_case& c = GetParam();
  for (int f = 1; f <= c.backlog; ++f) stripe(heavy, f);
  int next_heavy = 1;
  const auto take = [&]() -> dp* {
    dp* p = painter->next_packet();
    if (p->wndw == heavy) {
      EXPECT_EQ(p->frame, next_heavy) << "the heavy session's packets keep their order";
      ++next_heavy;
    }
    return p;
  };
  for (int i = 0; i < c.taken_before; ++i) delete take();
  painter->ack_packet(honest, 1, nullptr, honest->appWindow);
  for (int s = 0; s < c.honest_stripes; ++s) stripe(honest, 1);
  painter->frame_end_packet(honest, 1, c.honest_stripes, 0, 0, 1, 1, 0);

  std::vector<int> expected_types = {DP_ACK};
  expected_types.insert(expected_types.end(), size_t(c.honest_stripes), DP_PIXELS);
  expected_types.push_back(DP_FRAME_END);
  size_t honest_taken = 0;
  int heavy_in_a_row = 0;
  while (honest_taken < expected_types.size()) {
    dp* p = take();
    if (p->wndw == honest) {
      EXPECT_EQ(p->type, expected_types[honest_taken]) << "honest packet " << honest_taken;
      ++honest_taken;
      heavy_in_a_row = 0;
    } else {
      ++heavy_in_a_row;
      EXPECT_LE(heavy_in_a_row, 1) << "before honest packet " << honest_taken;
    }
    delete p;
  }
  EXPECT_EQ(painter->frames_queued_of(honest), 0);
  // What is left is the heavy session's, in order.
  while (painter->queued_packets() > 0) delete take();
  EXPECT_EQ(next_heavy, c.backlog + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HonestFrameBesideABacklog,
    testing::Values(backlog_case{"ComesFirst", 2000, 0, 4},
                    backlog_case{"ComesHalfWay", 2000, 1000, 4},
                    backlog_case{"OneStripeFrame", 2000, 3, 1},
                    backlog_case{"ShortBacklog", 1, 0, 8}),
    [](const testing::TestParamInfo<backlog_case>& info) { return std::string(info.param.name); });

// The real painter thread: the heavy session's first stripe is held inside the backend while
// its backlog and the honest session's frame are queued.
std::mutex g_gate_lock;
std::condition_variable g_gate_changed;
bool g_in_paint = false;
bool g_gate_open = false;
int g_heavy_painted = 0;
int g_heavy_painted_at_honest_swap = -1;

int gated_paint(wndw* w, int32_t x, int32_t y, int32_t width, int32_t height, int32_t mcus,
                void* pixels, jrt_free_fn free_fn, const tile_geometry* tile) {
  if (w->appWindow == 0xA) {
    std::unique_lock<std::mutex> hold(g_gate_lock);
    g_in_paint = true;
    g_gate_changed.notify_all();
    g_gate_changed.wait(hold, [] { return g_gate_open; });
    ++g_heavy_painted;
  }
  return receiver_test::rec_paint(w, x, y, width, height, mcus, pixels, free_fn, tile);
}

void noting_swap(wndw* w) {
  if (w->appWindow == 0xB) {
    std::lock_guard<std::mutex> hold(g_gate_lock);
    g_heavy_painted_at_honest_swap = g_heavy_painted;
  }
  receiver_test::rec_swap(w);
}

TEST(PainterThread, AnotherSessionsFrameIsShownAfterOneStripeOfABacklog) {
  static window_backend gated = receiver_test::kRecordingBackend;
  gated.PaintPix = gated_paint;
  gated.DoSwap = noting_swap;
  receiver_set_window_backend(&gated);
  {
    std::lock_guard<std::mutex> hold(g_gate_lock);
    g_in_paint = g_gate_open = false;
    g_heavy_painted = 0;
    g_heavy_painted_at_honest_swap = -1;
  }
  log().clear();
  log().keep_pixels = false;
  std::unique_ptr<window_table> a{window_table_create()}, b{window_table_create()};
  wndw* heavy = &a->records[0];
  wndw* honest = &b->records[0];
  heavy->appWindow = 0xA;
  honest->appWindow = 0xB;
  constexpr int kBacklog = 200;
  {
    painter_settings settings;
    settings.disable_block = 1;  // the test queues the whole backlog while the painter is held
    auto painter = std::make_unique<Jrt_painter>(settings, 1);
    for (int f = 1; f <= kBacklog; ++f) {
      painter->pixels_packet(heavy, f, 0, 0, 0, 1, 1, std::malloc(4), 4, 0, rthd_free);
      painter->frame_end_packet(heavy, f, 1, 0, 0, 1, 1, 0);
      if (f == 1) {
        std::unique_lock<std::mutex> hold(g_gate_lock);
        ASSERT_TRUE(g_gate_changed.wait_for(hold, std::chrono::seconds(20),
                                            [] { return g_in_paint; }));
      }
    }
    // The honest session's next frame: a frame end of no stripes shows at once.
    painter->frame_end_packet(honest, 1, 0, 0, 0, 1, 1, 0);
    {
      std::lock_guard<std::mutex> hold(g_gate_lock);
      g_gate_open = true;
    }
    g_gate_changed.notify_all();
    ASSERT_TRUE(log().wait_for(
        [] {
          for (const auto& s : log().swaps) {
            if (s.window == 0xB) return true;
          }
          return false;
        },
        20000));
    ASSERT_TRUE(log().wait_for([&] { return log().swaps.size() == size_t(kBacklog) + 1; }, 20000))
        << "the heavy session's frames are all shown too";
    a->painter = b->painter = nullptr;
    painter->drop_session(a.get());
    painter->drop_session(b.get());
  }
  {
    std::lock_guard<std::mutex> hold(g_gate_lock);
    EXPECT_EQ(g_heavy_painted_at_honest_swap, 1)
        << "only the stripe being painted came before the other session's frame";
  }
  int32_t last_heavy_frame = 0;
  for (const auto& s : log().swaps) {
    if (s.window != 0xA) continue;
    EXPECT_EQ(s.frame, last_heavy_frame + 1) << "the heavy session's frames in order";
    last_heavy_frame = s.frame;
  }
  log().keep_pixels = true;
  receiver_set_window_backend(nullptr);
}

}  // namespace
