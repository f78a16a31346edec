// Sessions sharing the painter take turns: the choice of the next lane, the order packets of two
// sessions come out of the queues, the real painter thread painting one session's frame while
// another has a backlog, a large stripe painted a band of rows per turn (bands sized by measured
// time), another session's secondary frame in turn, and the bound of small packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/tests/log_capture.h"
#include "jrt/libjrt/codecs.h"
#include "platform/clock.h"
#include "receiver/engine/backend.h"
#include "receiver/engine/diag.h"
#include "receiver/engine/painter.h"
#include "receiver/engine/session_bound.h"
#include "receiver/tests/painter_queue_audit.h"
#include "receiver/tests/receiver_test_support.h"
#include "tests/support/eventually.h"

namespace {

using receiver_test::log;

struct lane_case {
  const char* name;
  std::vector<int64_t> served;
  std::vector<bool> ready;
  int last;
  int expected;
  std::vector<bool> open = {};  // frame_open of each lane; none when empty
  int64_t run_on = 0;
};

struct NextLane : testing::TestWithParam<lane_case> {};

TEST_P(NextLane, ServesTheReadyLaneServedLeastAndTiesInTurn) {
  const lane_case& c = GetParam();
  std::vector<lane_state> lanes(c.served.size());
  for (size_t i = 0; i < lanes.size(); ++i) {
    lanes[i].served = c.served[i];
    lanes[i].ready = c.ready[i];
    lanes[i].frame_open = i < c.open.size() && c.open[i];
  }
  EXPECT_EQ(painter_pick_lane(lanes.data(), int(lanes.size()), c.last, c.run_on), c.expected);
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
        lane_case{"NoLastYet", {3, 3}, {true, true}, -1, 0},
        // A light session's open frame runs on to its end rather than packet by packet.
        lane_case{"OpenFrameRunsOnWithinTheAllowance", {105, 100}, {true, true}, 0, 0, {true, false},
                  10},
        lane_case{"OpenFrameWithNoAllowanceTakesTurns", {7, 7}, {true, true}, 0, 1, {true, false},
                  0},
        // A heavy session's frame of many stripes does not: past the allowance it takes turns.
        lane_case{"OpenFramePastTheAllowanceTakesTurns", {120, 100}, {true, true}, 0, 1,
                  {true, false}, 10},
        lane_case{"AClosedFrameTakesTurns", {7, 7}, {true, true}, 0, 1, {false, false}, 10},
        lane_case{"OnlyTheLastServedRunsOn", {7, 7, 7}, {true, true, true}, 0, 1,
                  {false, true, true}, 10},
        lane_case{"AnOpenFrameWithNothingReadyWaits", {0, 50}, {false, true}, 0, 1, {true, false},
                  100}),
    [](const testing::TestParamInfo<lane_case>& info) { return std::string(info.param.name); });

// The queue itself, driven without a painter: the test takes each turn and gives it back with the
// painting time it says.
struct QueueTurns {
  painter_settings settings;
  std::unique_ptr<window_table> a{window_table_create()}, b{window_table_create()};
  wndw* heavy = &a->records[0];
  wndw* honest = &b->records[0];
  std::unique_ptr<painter_queue> queue;

  QueueTurns() {
    settings.block_threshold = 4;
    settings.disable_block = 1;  // the tests queue past the threshold themselves
    settings.run_on_us = 0;
  }
  void make() { queue = std::make_unique<painter_queue>(settings); }
  // The queue's counters agree with what it holds (after every step the helpers take).
  void audit() { EXPECT_EQ(painter_queue_audit::check(*queue, {heavy, honest}), ""); }
  void queue_packet(wndw* w, int32_t type, int32_t frame, int32_t stream = 0) {
    dp* p = new dp;
    p->type = type;
    p->wndw = w;
    p->frame = frame;
    p->stream = stream;
    p->origin = w->table;
    if (type == DP_FRAME_END) p->u.eof.count = 1;
    queue->enqueue(p);
    audit();
  }
  void heavy_frames(int frames) {
    for (int f = 1; f <= frames; ++f) {
      queue_packet(heavy, DP_PIXELS, f);
      queue_packet(heavy, DP_FRAME_END, f);
    }
  }
  // Gives the turn back charged `ticks`; returns the session it was of.
  const window_table* give_back(const painter_turn& t, int64_t ticks) {
    EXPECT_TRUE(t.packet);
    audit();  // taken, not finished: a turn not in flight
    queue->finish(t, ticks, nullptr);
    dp_release(t.packet);
    audit();
    return t.origin;
  }
};

// How two busy sessions share the painter when one window holds as many frames as blocking
// allows.
struct share_case {
  const char* name;
  int heavy_frames;          // frames queued for the heavy session's window (a stripe and an end)
  int honest_of_first_nine;  // turns of the other session among the first nine
};

struct ChargedTurns : QueueTurns, testing::TestWithParam<share_case> {};

TEST_P(ChargedTurns, AWindowHoldingAFullBacklogGetsATurnInNine) {
  const share_case& c = GetParam();
  make();
  heavy_frames(c.heavy_frames);
  for (int s = 0; s < 12; ++s) queue_packet(honest, DP_PIXELS, 1);
  int turns_of_honest = 0;
  for (int turn = 0; turn < 9; ++turn) {
    if (give_back(queue->take(false), 1000) == b.get()) ++turns_of_honest;
  }
  EXPECT_EQ(turns_of_honest, c.honest_of_first_nine);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChargedTurns,
    testing::Values(share_case{"Behind", 8, 8}, share_case{"KeepingUp", 3, 4}),
    [](const testing::TestParamInfo<share_case>& info) { return std::string(info.param.name); });

// A session that had nothing queued while another kept the painter busy comes back charged as
// the busy one was when last chosen, less a run-on: its frame goes first, and then the two take
// turns rather than the returning one holding the painter for the time it left unused. It comes
// back with main-stream stripes, or with a secondary frame (the parameter: the stream).
struct ReturningSession : QueueTurns, testing::TestWithParam<int32_t> {};

TEST_P(ReturningSession, GoesFirstAndThenTakesTurnsWithTheBusyOne) {
  settings.block_threshold = 100;  // no window is behind: every turn is charged as painted
  make();
  queue_packet(honest, DP_PIXELS, 1);
  queue_packet(honest, DP_FRAME_END, 1);
  heavy_frames(10);
  std::vector<const window_table*> order;
  for (int turn = 0; turn < 8; ++turn) order.push_back(give_back(queue->take(false), 1000));
  ASSERT_EQ(std::count(order.begin(), order.end(), b.get()), 2) << "one frame, then nothing queued";
  for (int s = 0; s < 3; ++s) queue_packet(honest, DP_PIXELS, 2, GetParam());
  queue_packet(honest, DP_FRAME_END, 2, GetParam());
  order.clear();
  for (int turn = 0; turn < 4; ++turn) order.push_back(give_back(queue->take(false), 1000));
  EXPECT_EQ(order, (std::vector<const window_table*>{b.get(), a.get(), b.get(), a.get()}));
}

INSTANTIATE_TEST_SUITE_P(Streams, ReturningSession, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int32_t>& info) {
                           return info.param == 0 ? std::string("MainStream") : "SecondaryFrame";
                         });

struct HoldingBack : QueueTurns, testing::Test {};

TEST_F(HoldingBack, ASessionPaintedJustNowQueuesItsNextPacketBeforeTheBacklogsNextBand) {
  settings.turn_budget_us = 60 * 1000 * 1000;  // held back for longer than the test takes
  settings.run_on_us = 60 * 1000 * 1000;       // the honest session stays recent throughout
  make();
  heavy_frames(8);
  ASSERT_EQ(give_back(queue->take(false), 1000), a.get());
  queue_packet(honest, DP_PIXELS, 1);
  ASSERT_EQ(give_back(queue->take(false), 1000), b.get());
  // Only the backlog is ready now, and the honest session was painted a moment ago.
  auto next = std::async(std::launch::async, [&] { return queue->take(false); });
  ASSERT_TRUE(zyk::test::eventually([&] { return queue->holding_back(); }, 20000));
  queue_packet(honest, DP_PIXELS, 1);
  EXPECT_EQ(give_back(next.get(), 1000), b.get()) << "charged less than the backlog, it goes first";
}

// Two sessions on a painter without threads: the test takes the packets itself (nothing is
// charged and no frame runs on, so sessions with packets waiting alternate; bands are of
// kBandBytes).
struct TwoSessions : testing::Test {
  std::unique_ptr<Jrt_painter> painter;
  std::unique_ptr<window_table> a{window_table_create()}, b{window_table_create()};
  wndw* heavy = &a->records[0];
  wndw* honest = &b->records[0];

  void SetUp() override {
    receiver_set_window_backend(&receiver_test::kRecordingBackend);
    heavy->appWindow = 0xA;
    honest->appWindow = 0xB;
    painter_settings settings;
    settings.turn_budget_us = 0;
    settings.run_on_us = 0;
    painter = std::make_unique<Jrt_painter>(settings, 0);
  }
  void TearDown() override {
    audit();
    painter.reset();
    receiver_set_window_backend(nullptr);
  }
  // The queue's counters agree with what it holds (after every step the helpers take).
  void audit() { EXPECT_EQ(painter_queue_audit::check(*painter, {heavy, honest}), ""); }
  void stripe(wndw* w, int frame) {
    painter->pixels_packet(w, frame, 0, 0, 0, 1, 1, nullptr, 0, 0, nullptr);
    audit();
  }
  // The next packet, or turn, the queue checked after it.
  dp* next() {
    dp* p = painter->next_packet();
    audit();
    return p;
  }
  bool paint() {
    const bool painted = painter->paint_next();
    audit();
    return painted;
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
    dp* p = next();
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

// ---- Large run-length stripes, a band per turn ---------------------------------------------

// A run-length payload from raw pixels, or (runs_of > 0) one of runs of that many pixels each
// that cross row ends, as only a hostile sender makes them.
std::vector<uint8_t> coded_stripe(const std::vector<uint8_t>& raw, int w, int h, int runs_of) {
  if (runs_of == 0) {
    void* out;
    jrt_free_fn out_free;
    int size = 0, word = 0;
    if (!rle_compress(raw.data(), 4, w, h, &out, &out_free, &size, &word, nullptr)) return {};
    std::vector<uint8_t> coded(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + size);
    out_free(out);
    return coded;
  }
  std::vector<uint8_t> coded;
  for (int64_t left = int64_t(w) * h, k = 0; left > 0; ++k) {
    const int n = int(std::min<int64_t>(left, runs_of));
    coded.insert(coded.end(), {uint8_t(k), uint8_t(k >> 8), uint8_t(k * 7), uint8_t(n - 1)});
    left -= n;
  }
  return coded;
}

// What the decoder makes of the whole payload at once.
std::vector<uint8_t> decoded_whole(const std::vector<uint8_t>& coded, int w, int h) {
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 4, 0);
  if (!rle_decompress(coded.data(), 4, w, 0, 0, w, h, int(coded.size()), px.data(), 1)) return {};
  return px;
}

struct Bands : TwoSessions {
  void SetUp() override {
    TwoSessions::SetUp();
    receiver_test::load_rle_codecs();
    log().clear();
    log().keep_pixels = true;
  }
  void TearDown() override {
    TwoSessions::TearDown();
    jrt_codecs = {};
  }
  void coded(wndw* w, int frame, int y, int width, int height, const std::vector<uint8_t>& c) {
    void* payload = std::malloc(std::max<size_t>(c.size(), 1));
    if (!c.empty()) std::memcpy(payload, c.data(), c.size());
    painter->pixels_packet(w, frame, 1, 5, y, width, height, payload, int32_t(c.size()), 0,
                           rthd_free);
  }
  void paint_all() {
    while (painter->queued_packets() > 0) {
      ASSERT_TRUE(paint());
    }
  }
};

struct band_case {
  const char* name;
  int w, h;
  int runs_of;  // 0: runs as the encoder makes them
  int bands;
};

struct StripeInBands : Bands, testing::WithParamInterface<band_case> {};

TEST_P(StripeInBands, BandsCoverTheStripeExactlyAsPaintingItWhole) {
  const band_case& c = GetParam();
  ASSERT_EQ(c.bands, (c.h + band_rows(c.w) - 1) / band_rows(c.w)) << "the case's own sum";
  // A reused buffer full of other bytes: none of them shows through a band.
  void* junk = receiver_stripe_pool().take(size_t(kBandBytes));
  std::memset(junk, 0xEE, size_t(kBandBytes));
  zyk::buffer_pool::release(junk);

  const auto raw = receiver_test::stripe_pixels(c.w, c.h, 3);
  const auto payload = coded_stripe(raw, c.w, c.h, c.runs_of);
  const auto expected = decoded_whole(payload, c.w, c.h);
  ASSERT_FALSE(expected.empty());
  if (c.runs_of == 0) {
    ASSERT_EQ(expected, raw);
  }
  coded(heavy, 1, 40, c.w, c.h, payload);
  painter->frame_end_packet(heavy, 1, 1, 0, 0, c.w, c.h, 0);
  paint_all();

  ASSERT_EQ(log().swaps.size(), 1u) << "one frame of one stripe, shown once its last band is in";
  const auto& patches = log().swaps[0].patches;
  ASSERT_EQ(patches.size(), size_t(c.bands));
  std::vector<uint8_t> painted;
  int32_t next_y = 40;
  for (const auto& band : patches) {
    EXPECT_EQ(band.x, 5);
    EXPECT_EQ(band.w, c.w);
    EXPECT_EQ(band.y, next_y) << "bands in order, each starting where the last ended";
    EXPECT_LE(int64_t(4) * band.w * band.h, kBandBytes);
    next_y += band.h;
    painted.insert(painted.end(), band.pixels.begin(), band.pixels.end());
  }
  EXPECT_EQ(next_y, 40 + c.h);
  EXPECT_TRUE(painted == expected) << "bit-exact against the whole stripe decoded at once";
  EXPECT_EQ(painter->decode_failures(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StripeInBands,
    testing::Values(
        // Exactly a band's bytes: painted whole, as one patch.
        band_case{"ExactlyOneBand", 1024, 1024, 0, 1},
        band_case{"OneRowOverABand", 1024, 1025, 0, 2},
        band_case{"UnevenLastBand", 1000, 2500, 0, 3},
        band_case{"RunsCrossingRowAndBandEnds", 1000, 2500, 256, 3},
        band_case{"WidestStripe", 16384, 200, 0, 4}),
    [](const testing::TestParamInfo<band_case>& info) { return std::string(info.param.name); });

TEST_F(Bands, AnotherSessionsPacketsComeBetweenBandsAndEachSessionKeepsItsOrder) {
  constexpr int kW = 1000, kH = 2500;  // three bands
  const auto raw = receiver_test::stripe_pixels(kW, kH, 5);
  coded(heavy, 1, 0, kW, kH, coded_stripe(raw, kW, kH, 0));
  painter->frame_end_packet(heavy, 1, 1, 0, 0, kW, kH, 0);
  const auto small = receiver_test::stripe_pixels(2, 1, 9);
  coded(heavy, 2, 0, 2, 1, coded_stripe(small, 2, 1, 0));
  painter->frame_end_packet(heavy, 2, 1, 0, 0, 2, 1, 0);
  for (int f = 1; f <= 3; ++f) {
    coded(honest, f, 0, 2, 1, coded_stripe(small, 2, 1, 0));
    painter->frame_end_packet(honest, f, 1, 0, 0, 2, 1, 0);
  }
  paint_all();

  const std::string a = std::to_string(0xA), b = std::to_string(0xB);
  // Nothing is charged: the two sessions alternate, a band being one turn.
  const std::vector<std::string> expected = {
      "paint " + a + " 5,0 1000x1048",    "paint " + b + " 5,0 2x1",
      "paint " + a + " 5,1048 1000x1048", "swap " + b + " frame 1",
      "paint " + a + " 5,2096 1000x404",  "paint " + b + " 5,0 2x1",
      "swap " + a + " frame 1",           "swap " + b + " frame 2",
      "paint " + a + " 5,0 2x1",          "paint " + b + " 5,0 2x1",
      "swap " + a + " frame 2",           "swap " + b + " frame 3"};
  std::vector<std::string> seen;
  for (const auto& e : log().snapshot()) {
    if (e.rfind("paint", 0) == 0 || e.rfind("swap", 0) == 0) seen.push_back(e);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(painter->frames_queued_of(heavy), 0);
}

struct malformed_case {
  const char* name;
  int extra_pixels;  // the runs cover the stripe and this many pixels more (negative: fewer)
  int trailing_bytes;
  int32_t claimed_length;  // 0: the payload's own length
};

struct MalformedLargeStripe : Bands, testing::WithParamInterface<malformed_case> {};

TEST_P(MalformedLargeStripe, IsRefusedBeforeAnyBandIsPaintedAndTheFrameStillEnds) {
  const malformed_case& c = GetParam();
  constexpr int kW = 1000, kH = 2500;
  auto payload = coded_stripe({}, kW, kH, 200);
  if (c.extra_pixels < 0) {
    payload[payload.size() - 1] = uint8_t(payload.back() + c.extra_pixels);
  } else if (c.extra_pixels > 0) {
    payload.insert(payload.end(), {1, 2, 3, uint8_t(c.extra_pixels - 1)});
  }
  payload.insert(payload.end(), size_t(c.trailing_bytes), uint8_t(0));
  void* data = std::malloc(payload.size());
  std::memcpy(data, payload.data(), payload.size());
  painter->pixels_packet(heavy, 1, 1, 0, 0, kW, kH, data,
                         c.claimed_length ? c.claimed_length : int32_t(payload.size()), 0,
                         rthd_free);
  painter->frame_end_packet(heavy, 1, 1, 0, 0, kW, kH, 0);
  // The session's next frame is painted as usual.
  const auto small = receiver_test::stripe_pixels(2, 1, 9);
  coded(heavy, 2, 0, 2, 1, coded_stripe(small, 2, 1, 0));
  painter->frame_end_packet(heavy, 2, 1, 0, 0, 2, 1, 0);
  paint_all();

  EXPECT_EQ(painter->decode_failures(), 1);
  ASSERT_EQ(log().swaps.size(), 2u);
  EXPECT_TRUE(log().swaps[0].patches.empty()) << "no band of the refused stripe is painted";
  ASSERT_EQ(log().swaps[1].patches.size(), 1u);
  EXPECT_EQ(log().swaps[1].patches[0].pixels, small);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedLargeStripe,
    testing::Values(malformed_case{"RunsShortByOnePixel", -1, 0, 0},
                    malformed_case{"OnePixelTooMany", 1, 0, 0},
                    malformed_case{"TrailingPartialRun", 0, 2, 0},
                    // Fewer bytes than any run-length payload of that many pixels.
                    malformed_case{"ClaimBeyondThePayload", 0, 0, 100}),
    [](const testing::TestParamInfo<malformed_case>& info) {
      return std::string(info.param.name);
    });

TEST_F(Bands, ASessionDroppedBetweenBandsTakesTheRestOfItsStripe) {
  constexpr int kW = 1000, kH = 2500;
  const auto raw = receiver_test::stripe_pixels(kW, kH, 5);
  coded(heavy, 1, 0, kW, kH, coded_stripe(raw, kW, kH, 0));
  painter->frame_end_packet(heavy, 1, 1, 0, 0, kW, kH, 0);
  ASSERT_TRUE(paint());
  EXPECT_EQ(painter->queued_packets(), 2) << "the rest of the stripe and the frame end";
  EXPECT_GT(a->queued_bytes.load(), int64_t(kW) * kH / 7) << "the rest is still counted";
  painter->drop_session(a.get());
  EXPECT_EQ(painter->queued_packets(), 0);
  EXPECT_EQ(a->queued_bytes.load(), 0);
  EXPECT_EQ(log().pending.size(), 1u) << "one band was painted, no more";
}

// The real painter thread: the session ends while a band of its stripe is being painted; the
// rest of the stripe is not queued again, nor painted, and nothing of it stays counted.
TEST(PainterThread, ASessionEndingDuringABandTakesTheRestOfItsStripe) {
  static window_backend gated = receiver_test::kRecordingBackend;
  gated.PaintPix = gated_paint;
  receiver_set_window_backend(&gated);
  receiver_test::load_rle_codecs();
  {
    std::lock_guard<std::mutex> hold(g_gate_lock);
    g_in_paint = g_gate_open = false;
    g_heavy_painted = 0;
  }
  log().clear();
  log().keep_pixels = false;
  std::unique_ptr<window_table> a{window_table_create()};
  wndw* heavy = &a->records[0];
  heavy->appWindow = 0xA;
  constexpr int kW = 1000, kH = 2500;  // three bands
  const auto payload = coded_stripe(receiver_test::stripe_pixels(kW, kH, 5), kW, kH, 0);
  {
    auto painter = std::make_unique<Jrt_painter>(painter_settings{}, 1);
    void* data = std::malloc(payload.size());
    std::memcpy(data, payload.data(), payload.size());
    painter->pixels_packet(heavy, 1, 1, 0, 0, kW, kH, data, int32_t(payload.size()), 0,
                           rthd_free);
    painter->frame_end_packet(heavy, 1, 1, 0, 0, kW, kH, 0);
    {
      std::unique_lock<std::mutex> hold(g_gate_lock);
      ASSERT_TRUE(g_gate_changed.wait_for(hold, std::chrono::seconds(20),
                                          [] { return g_in_paint; }));
    }
    // drop_session returns only once the band is done, so it runs beside the test.
    std::thread ending([&] { painter->drop_session(a.get()); });
    zyk::test::eventually([&] { return painter->queued_packets() == 0; }, 20000);
    EXPECT_EQ(painter->queued_packets(), 0) << "the frame end went with the session";
    {
      std::lock_guard<std::mutex> hold(g_gate_lock);
      g_gate_open = true;
    }
    g_gate_changed.notify_all();
    ending.join();
    EXPECT_EQ(painter->queued_packets(), 0);
    EXPECT_TRUE(painter->idle());
    EXPECT_EQ(a->queued_bytes.load(), 0);
  }
  {
    std::lock_guard<std::mutex> hold(g_gate_lock);
    EXPECT_EQ(g_heavy_painted, 1) << "only the band being painted";
  }
  log().keep_pixels = true;
  jrt_codecs = {};
  receiver_set_window_backend(nullptr);
}

}  // namespace

namespace {

using receiver_test::log;

// ---- Secondary frames, large stripes of any codec, and the bound of small packets -----------

TEST_F(TwoSessions, AnotherSessionsSecondaryFrameTakesItsTurnBesideAMainStreamBacklog) {
  // The heavy session's main-stream frame is open (no frame end yet) with a backlog behind it.
  for (int s = 0; s < 10; ++s) stripe(heavy, 1);
  painter->pixels_packet(honest, 1, 0, 0, 0, 1, 1, nullptr, 0, 1, nullptr);
  painter->frame_end_packet(honest, 1, 1, 0, 0, 1, 1, 1);
  std::vector<std::string> order;
  while (painter->queued_packets() > 0) {
    dp* p = next();
    order.push_back(std::string(p->wndw == honest ? "honest" : "heavy") +
                    (p->type == DP_FRAME_END ? " end" : " px"));
    delete p;
  }
  const std::vector<std::string> expected = {"heavy px", "honest px",  "heavy px", "honest end",
                                             "heavy px", "heavy px",   "heavy px", "heavy px",
                                             "heavy px", "heavy px",   "heavy px", "heavy px"};
  EXPECT_EQ(order, expected) << "the secondary frame is its session's turn, not what is left over";
}

TEST_F(TwoSessions, AnAcknowledgementWaitsForTheSecondaryFrameQueuedBeforeIt) {
  painter->pixels_packet(honest, 1, 0, 0, 0, 1, 1, nullptr, 0, 1, nullptr);
  painter->frame_end_packet(honest, 1, 1, 0, 0, 1, 1, 1);
  painter->ack_packet(honest, 1, nullptr, honest->appWindow);
  painter->ack_packet(honest, 2, nullptr, honest->appWindow);
  std::vector<int> order;
  while (painter->queued_packets() > 0) {
    dp* p = next();
    order.push_back(p->type);
    delete p;
  }
  // Answered first, it would tell a sender pacing by the answers to send the next frame, which
  // replaces this one unpainted.
  const std::vector<int> expected = {DP_PIXELS, DP_FRAME_END, DP_ACK, DP_ACK};
  EXPECT_EQ(order, expected);
}

struct LargeRawStripe : TwoSessions {
  void SetUp() override {
    TwoSessions::SetUp();
    log().clear();
    log().keep_pixels = true;
  }
  void raw(wndw* w, int frame, int width, int height, const std::vector<uint8_t>& px) {
    void* data = std::malloc(px.size());
    std::memcpy(data, px.data(), px.size());
    painter->pixels_packet(w, frame, 0, 5, 40, width, height, data, int32_t(px.size()), 0,
                           rthd_free);
    painter->frame_end_packet(w, frame, 1, 0, 0, width, height, 0);
    audit();
  }
};

TEST_F(LargeRawStripe, IsPaintedInBandsBitExactWithTheOtherSessionBetweenThem) {
  constexpr int kW = 1000, kH = 2500;  // three bands
  const auto px = receiver_test::stripe_pixels(kW, kH, 7);
  raw(heavy, 1, kW, kH, px);
  const auto small = receiver_test::stripe_pixels(2, 1, 9);
  raw(honest, 1, 2, 1, small);
  while (painter->queued_packets() > 0) ASSERT_TRUE(paint());

  ASSERT_EQ(log().swaps.size(), 2u);
  EXPECT_EQ(log().swaps[0].window, 0xBu) << "the other session's frame came between the bands";
  const auto& bands = log().swaps[1].patches;
  ASSERT_EQ(bands.size(), 3u);
  std::vector<uint8_t> painted;
  int32_t next_y = 40;
  for (const auto& band : bands) {
    EXPECT_EQ(band.y, next_y);
    next_y += band.h;
    painted.insert(painted.end(), band.pixels.begin(), band.pixels.end());
  }
  EXPECT_TRUE(painted == px) << "bit-exact";
  EXPECT_EQ(a->queued_bytes.load(), 0);
}

TEST_F(LargeRawStripe, ASessionComingBackGoesBeforeTheNextBandAndRunsToItsFrameEnd) {
  painter_settings settings;
  settings.turn_budget_us = 0;        // bands of the largest size
  settings.run_on_us = 10 * 1000000;  // far more than any band takes here
  painter = std::make_unique<Jrt_painter>(settings, 0);
  constexpr int kW = 1000, kH = 2500;  // three bands
  const auto px = receiver_test::stripe_pixels(kW, kH, 7);
  raw(heavy, 1, kW, kH, px);
  ASSERT_TRUE(paint());  // the first band: the heavy session's frame is open
  raw(honest, 1, 2, 1, receiver_test::stripe_pixels(2, 1, 9));
  while (painter->queued_packets() > 0) ASSERT_TRUE(paint());

  std::vector<std::string> seen;
  for (const auto& e : log().snapshot()) {
    if (e.rfind("paint", 0) == 0 || e.rfind("swap", 0) == 0) seen.push_back(e);
  }
  const std::string a = std::to_string(0xA), b = std::to_string(0xB);
  // The heavy session's open frame does not run on past a session that had nothing to paint.
  const std::vector<std::string> expected = {
      "paint " + a + " 5,40 1000x1048",   "paint " + b + " 5,40 2x1",
      "swap " + b + " frame 1",           "paint " + a + " 5,1088 1000x1048",
      "paint " + a + " 5,2136 1000x404", "swap " + a + " frame 1"};
  EXPECT_EQ(seen, expected);
}

// A codec that decodes only whole stripes, as the patch codec does: it writes each row's index
// into the row's bytes, and refuses a payload whose first byte is 0.
std::atomic<int> g_whole_decodes{0};
int whole_decoder(const void* in, int bpp, int, int, int, int row_width, int height, int, void* out,
                  int) {
  g_whole_decodes.fetch_add(1);
  if (*static_cast<const uint8_t*>(in) == 0) return 0;
  const size_t row = size_t(bpp) * size_t(row_width);
  for (int k = 0; k < height; ++k) std::memset(static_cast<uint8_t*>(out) + row * k, k & 0xFF, row);
  return 1;
}

struct decode_ahead_case {
  const char* name;
  uint8_t first_byte;  // 0: the codec refuses the stripe
  bool bound_full;
  int decodes_when_queued, bands;
  int64_t failures;
};

struct WholeStripeCodec : LargeRawStripe, testing::WithParamInterface<decode_ahead_case> {};

TEST_P(WholeStripeCodec, ALargeStripeIsDecodedWhenQueuedAndPaintedInBands) {
  const decode_ahead_case& c = GetParam();
  jrt_codecs.DecompressPatch = whole_decoder;
  g_whole_decodes = 0;
  const int64_t refused = receiver_refusals().packets_over_bound.load();
  // Room for packets, not for the stripe's rows.
  if (c.bound_full) a->window_bytes.store(kSessionHeldBytes - (1 << 20));
  constexpr int kW = 1000, kH = 2500;  // three bands
  auto* payload = static_cast<uint8_t*>(std::malloc(16));
  std::memset(payload, c.first_byte, 16);
  {
    zyk::test::log_capture quiet;
    painter->pixels_packet(heavy, 1, 1, 5, 40, kW, kH, payload, 16, 0, rthd_free);
    EXPECT_EQ(g_whole_decodes.load(), c.decodes_when_queued) << "on the queueing thread";
    if (c.bands > 0) {
      EXPECT_GE(a->queued_bytes.load(), int64_t(4) * kW * kH) << "its rows count while queued";
    }
    painter->frame_end_packet(heavy, 1, 1, 0, 0, kW, kH, 0);
    while (painter->queued_packets() > 0) ASSERT_TRUE(paint());
  }
  EXPECT_EQ(g_whole_decodes.load(), c.decodes_when_queued) << "never decoded again";
  ASSERT_EQ(log().swaps.size(), 1u) << "the frame ends either way";
  const auto& bands = log().swaps[0].patches;
  ASSERT_EQ(bands.size(), size_t(c.bands));
  int32_t next_y = 40;
  for (const auto& band : bands) {
    EXPECT_EQ(band.y, next_y);
    const int k = next_y - 40;
    EXPECT_EQ(band.pixels[0], k & 0xFF) << "row " << k;
    next_y += band.h;
  }
  if (c.bands > 0) {
    EXPECT_EQ(next_y, 40 + kH);
  }
  EXPECT_EQ(painter->decode_failures(), c.failures);
  EXPECT_EQ(receiver_refusals().packets_over_bound.load() - refused, c.bound_full ? 1 : 0);
  a->window_bytes.store(0);
  EXPECT_EQ(a->queued_bytes.load(), 0);
  jrt_codecs = {};
}

INSTANTIATE_TEST_SUITE_P(
    Table, WholeStripeCodec,
    testing::Values(decode_ahead_case{"Decoded", 1, false, 1, 3, 0},
                    decode_ahead_case{"RefusedByTheCodec", 0, false, 1, 0, 1},
                    decode_ahead_case{"PastTheSessionsBound", 1, true, 0, 0, 0}),
    [](const testing::TestParamInfo<decode_ahead_case>& info) {
      return std::string(info.param.name);
    });

// A tile decoder that writes each row's index into its bytes (rows of row_width).
std::atomic<int> g_tile_decodes{0};
int row_tile_decoder(const void*, int bpp, int pixel_count, int, int, int, int row_width,
                     void* out) {
  g_tile_decodes.fetch_add(1);
  const size_t row = size_t(bpp) * size_t(row_width);
  for (int k = 0; int64_t(k) * row_width < pixel_count; ++k) {
    std::memset(static_cast<uint8_t*>(out) + row * size_t(k), k & 0xFF,
                std::min(row, size_t(bpp) * size_t(pixel_count - int64_t(k) * row_width)));
  }
  return 1;
}

TEST_F(LargeRawStripe, ALargeTileOverTcpIsDecodedWhenQueuedAndASmallOneByThePainter) {
  jrt_codecs.DecompressTilesPatch = row_tile_decoder;
  g_tile_decodes = 0;
  for (const auto& [kW, kH, when_queued] : {std::tuple{1000, 2500, 1}, std::tuple{100, 50, 0}}) {
    log().clear();
    // As many bytes as the tile's blocks need to be believed.
    const int32_t length = int32_t(((kW + 7) / 8) * ((kH + 7) / 8) / 4 + 1);
    void* payload = std::calloc(size_t(length), 1);
    painter->tiles_packet(heavy, 1, 1, 5, 40, kW, kH, -1, payload, length, 0, rthd_free, {});
    EXPECT_EQ(g_tile_decodes.load(), when_queued) << kW << "x" << kH << ": on the queueing thread";
    painter->frame_end_packet(heavy, 1, 1, 0, 0, kW, kH, 0);
    while (painter->queued_packets() > 0) ASSERT_TRUE(paint());
    EXPECT_EQ(g_tile_decodes.load(), 1) << "decoded once";
    ASSERT_EQ(log().swaps.size(), 1u);
    ASSERT_EQ(log().swaps[0].patches.size(), 1u) << "painted whole";
    const auto& tile = log().swaps[0].patches[0];
    EXPECT_EQ(tile.w, kW);
    EXPECT_EQ(tile.h, kH);
    EXPECT_EQ(tile.pixels[size_t(4) * kW * (kH - 1)], (kH - 1) & 0xFF) << "its rows as decoded";
    EXPECT_EQ(a->queued_bytes.load(), 0);
    g_tile_decodes = 0;
  }
  EXPECT_EQ(painter->decode_failures(), 0);
  jrt_codecs = {};
}

// A backend slow to paint: each patch costs at least 3 ms, however small.
int slow_paint(wndw* w, int32_t x, int32_t y, int32_t width, int32_t height, int32_t mcus,
               void* pixels, jrt_free_fn free_fn, const tile_geometry* tile) {
  const int64_t until = zyk::platform::monotonic_ticks() + 3 * zyk::platform::kTicksPerSecond / 1000;
  while (zyk::platform::monotonic_ticks() < until) {
  }
  return receiver_test::rec_paint(w, x, y, width, height, mcus, pixels, free_fn, tile);
}

TEST(PainterBands, ShrinkToTheTurnBudgetOnASlowBackendAndStayBitExact) {
  static window_backend slow = receiver_test::kRecordingBackend;
  slow.PaintPix = slow_paint;
  receiver_set_window_backend(&slow);
  log().clear();
  log().keep_pixels = true;
  std::unique_ptr<window_table> a{window_table_create()};
  wndw* w = &a->records[0];
  w->appWindow = 0xA;
  constexpr int kW = 1000, kH = 2500;
  const auto px = receiver_test::stripe_pixels(kW, kH, 3);
  {
    painter_settings settings;
    settings.turn_budget_us = 1000;
    Jrt_painter painter(settings, 0);
    void* data = std::malloc(px.size());
    std::memcpy(data, px.data(), px.size());
    painter.pixels_packet(w, 1, 0, 0, 0, kW, kH, data, int32_t(px.size()), 0, rthd_free);
    painter.frame_end_packet(w, 1, 1, 0, 0, kW, kH, 0);
    while (painter.queued_packets() > 0) ASSERT_TRUE(painter.paint_next());
    painter.drop_session(a.get());
  }
  ASSERT_EQ(log().swaps.size(), 1u);
  const auto& bands = log().swaps[0].patches;
  ASSERT_GE(bands.size(), 4u);
  EXPECT_EQ(bands[0].h, band_rows(kW)) << "nothing measured yet: the largest band";
  std::vector<uint8_t> painted;
  for (size_t i = 0; i < bands.size(); ++i) {
    if (i > 0 && i + 1 < bands.size()) {
      EXPECT_LT(bands[i].h, band_rows(kW) / 2) << "band " << i << " sized from measured time";
      EXPECT_GE(int64_t(4) * kW * bands[i].h, kLeastBandBytes - 4 * kW) << "band " << i;
    }
    painted.insert(painted.end(), bands[i].pixels.begin(), bands[i].pixels.end());
  }
  EXPECT_TRUE(painted == px) << "bit-exact";
  receiver_set_window_backend(nullptr);
}

TEST_F(TwoSessions, SmallPacketsPastAFullBoundEndTheSessionAndUnknownWindowsAreCounted) {
  const int64_t refused = receiver_refusals().packets_over_bound.load();
  // What an unknown window's packets hold is counted for the session that sent them.
  painter->ack_packet(nullptr, 1, nullptr, 0x77, b.get());
  painter->frame_end_packet(nullptr, 1, 0, 0, 0, 1, 1, 0, 0, false, b.get());
  EXPECT_EQ(b->queued_bytes.load(), 2 * heap_bytes(int64_t(sizeof(dp))));
  // A session whose bound is full: a frame end, an acknowledgement request, a new window no
  // longer pass it.
  a->window_bytes.store(kSessionHeldBytes);
  {
    zyk::test::log_capture quiet;
    painter->frame_end_packet(heavy, 1, 0, 0, 0, 1, 1, 0);
    painter->ack_packet(heavy, 1, nullptr, heavy->appWindow);
    painter->new_window_packet(heavy);
  }
  EXPECT_EQ(a->ending.load(), 1) << "the session ends";
  EXPECT_EQ(receiver_refusals().packets_over_bound.load() - refused, 3);
  EXPECT_EQ(a->queued_bytes.load(), 0);
  EXPECT_EQ(painter->queued_packets(), 2) << "only the other session's";
  painter->drop_session(b.get());
  EXPECT_EQ(painter->queued_packets(), 0);
  EXPECT_EQ(b->queued_bytes.load(), 0);
  a->window_bytes.store(0);
}

}  // namespace
