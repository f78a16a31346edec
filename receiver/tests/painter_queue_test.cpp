// Queue rules, slot assignment, skipping and receive blocking of the painter, driven without a
// painter thread: the test takes packets itself with next_packet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/tests/log_capture.h"
#include "receiver/engine/backend.h"
#include "receiver/engine/diag.h"
#include "receiver/engine/painter.h"
#include "receiver/engine/session_bound.h"
#include "receiver/tests/painter_queue_audit.h"
#include "receiver/tests/receiver_test_support.h"

namespace {

using receiver_test::log;

struct PainterQueues : testing::Test {
  painter_settings settings;
  std::unique_ptr<Jrt_painter> painter;
  std::unique_ptr<wndw[]> windows = std::make_unique<wndw[]>(40);

  void SetUp() override {
    receiver_set_window_backend(&receiver_test::kRecordingBackend);
    log().clear();
    for (int i = 0; i < 40; ++i) windows[size_t(i)].appWindow = uint32_t(100 + i);
  }
  void TearDown() override {
    painter.reset();
    receiver_set_window_backend(nullptr);
  }
  Jrt_painter& make() {
    painter = std::make_unique<Jrt_painter>(settings, 0);
    return *painter;
  }
  wndw* win(int i) { return &windows[size_t(i)]; }
  // Frames a test put in a window's count itself, as a backlog queued earlier.
  std::map<const wndw*, int32_t> backlog;
  void set_backlog(wndw* w, int32_t frames) {
    w->frames_queued = frames;
    backlog[w] = frames;
  }
  // The queue's counters agree with what it holds (after every step the helpers take).
  void audit() {
    if (!painter) return;
    std::vector<const wndw*> all;
    for (int i = 0; i < 40; ++i) all.push_back(win(i));
    EXPECT_EQ(painter_queue_audit::check(*painter, all, backlog), "");
  }
  void pixels(wndw* w, int frame, int stream) {
    painter->pixels_packet(w, frame, 0, 0, 0, 1, 1, nullptr, 0, stream, nullptr);
    audit();
  }
  void frame_end(wndw* w, int frame, int stream, int count = 1) {
    painter->frame_end_packet(w, frame, count, 0, 0, 1, 1, stream);
    audit();
  }
  // Takes one packet and describes it as "<type> w<window> f<frame> s<stream>".
  std::string take() {
    dp* p = painter->next_packet();
    audit();
    std::string s = p->type == DP_PIXELS ? "px" : p->type == DP_FRAME_END ? "end" : "other";
    s += " w" + std::to_string(p->wndw ? p->wndw->appWindow : 0) + " f" + std::to_string(p->frame) +
         " s" + std::to_string(p->stream);
    delete p;
    return s;
  }
};

TEST_F(PainterQueues, SlotsGoOutInOrderAndThe33rdWindowTakesSlot0WithItsQueuesEmptied) {
  make();
  pixels(win(0), 1, 1);
  frame_end(win(0), 1, 1);
  EXPECT_EQ(painter->slot_owner(0), win(0));
  EXPECT_EQ(painter->stream_frames(1), 1);
  for (int i = 1; i < 32; ++i) pixels(win(i), 1, 0);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(painter->slot_owner(i), win(i)) << "slot " << i;

  pixels(win(32), 1, 0);
  EXPECT_EQ(painter->slot_owner(0), win(32));
  EXPECT_EQ(painter->queued_in_slot(0, 1), 0);
  EXPECT_EQ(painter->stream_frames(1), 0);
  pixels(win(33), 1, 0);
  EXPECT_EQ(painter->slot_owner(1), win(33)) << "reassigned in first-assignment order";
}

TEST_F(PainterQueues, SecondaryFrameOlderThanTheMainStreamIsDroppedWithTheQueue) {
  make();
  pixels(win(0), 12, 0);
  pixels(win(0), 12, 1);
  EXPECT_EQ(painter->queued_in_slot(0, 1), 1);
  pixels(win(0), 10, 1);
  EXPECT_EQ(painter->queued_in_slot(0, 1), 0);
}

TEST_F(PainterQueues, NewerSecondaryFrameReplacesTheQueuedOne) {
  make();
  pixels(win(0), 10, 1);
  frame_end(win(0), 10, 1);
  EXPECT_EQ(painter->stream_frames(1), 1);
  pixels(win(0), 11, 1);
  EXPECT_EQ(painter->queued_in_slot(0, 1), 1);
  EXPECT_EQ(painter->stream_frames(1), 0);
  frame_end(win(0), 11, 1);
  EXPECT_EQ(take(), "px w100 f11 s1");
  EXPECT_EQ(take(), "end w100 f11 s1");
}

TEST_F(PainterQueues, MainPixelsOfANewerFrameEmptyOlderSecondaryQueues) {
  make();
  pixels(win(0), 4, 2);
  frame_end(win(0), 4, 2);
  pixels(win(0), 5, 0);
  EXPECT_EQ(painter->queued_in_slot(0, 2), 0);
  EXPECT_EQ(painter->stream_frames(2), 0);
}

// A datagram carries no proof of its sender: its frame number never drops the TCP copy.
TEST_F(PainterQueues, UdpTilesOfAnyFrameKeepTheSecondaryQueues) {
  make();
  pixels(win(0), 5, 1);
  frame_end(win(0), 5, 1);
  painter->tiles_packet(win(0), 2147483600, 1, 0, 0, 8, 8, 1, nullptr, 0, 0, nullptr, {});
  EXPECT_EQ(painter->queued_in_slot(0, 1), 2);
  pixels(win(0), 6, 1);
  frame_end(win(0), 6, 1);
  EXPECT_EQ(painter->queued_in_slot(0, 1), 2) << "frame 6 replaced frame 5, as ever";
  pixels(win(0), 7, 0);  // the TCP road's main stream still moves the copy on
  EXPECT_EQ(painter->queued_in_slot(0, 1), 0);
}

// Stripes and tiles share one builder: each field must land where the painter reads it.
TEST_F(PainterQueues, StripeAndTilePacketsCarryWhatTheyWereBuiltWith) {
  struct built {
    const char* name;
    bool tile;
    int32_t mcus;
    uint8_t from_udp;
  };
  const built cases[] = {
      {"stripe", false, 0, 0}, {"tile by datagram", true, 7, 1}, {"tile by TCP", true, -1, 0}};
  make();
  int token = 0;
  const jrt_free_fn keep = [](void*) {};
  const tile_geometry geometry{11, 12, 13, 14};
  for (const built& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tile) {
      painter->tiles_packet(win(0), 9, 2, 3, 4, 5, 6, c.mcus, &token, 8, 0, keep, geometry);
    } else {
      painter->pixels_packet(win(0), 9, 2, 3, 4, 5, 6, &token, 8, 0, keep);
    }
    dp* p = painter->next_packet();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type, DP_PIXELS);
    EXPECT_EQ(p->wndw, win(0));
    EXPECT_EQ(p->frame, 9);
    EXPECT_EQ(p->stream, 0);
    EXPECT_EQ(p->is_tiles, c.tile ? 1 : 0);
    EXPECT_EQ(p->from_udp, c.from_udp);
    EXPECT_EQ(p->u.p.codec_param, 2);
    EXPECT_EQ(p->u.p.x, 3);
    EXPECT_EQ(p->u.p.y, 4);
    EXPECT_EQ(p->u.p.w, 5);
    EXPECT_EQ(p->u.p.h, 6);
    EXPECT_EQ(p->u.p.mcus, c.mcus);
    EXPECT_EQ(p->u.p.p, &token);
    EXPECT_EQ(p->u.p.length, 8);
    EXPECT_EQ(p->u.p.free_fn, keep);
    if (c.tile) {
      EXPECT_EQ(p->tile.win_x, 11);
      EXPECT_EQ(p->tile.win_w, 12);
      EXPECT_EQ(p->tile.mcu_width, 13);
      EXPECT_EQ(p->tile.mcu_height, 14);
    }
    delete p;
  }
}

// Stripes without frame ends do not block the reader: what a session queues counts toward its
// bound and its oldest packets go. 2,500 run-length stripes once took a viewer to 3,023 MB.
TEST_F(PainterQueues, QueuedPacketsOfASessionStayWithinItsBoundOldestDropped) {
  make();
  std::unique_ptr<window_table> table(window_table_create());
  wndw* w = &table->records[0];
  w->appWindow = 0x55;
  wndw* honest = &windows[0];  // of no table: another session's, never dropped
  const int64_t dropped = receiver_refusals().packets_over_bound.load();
  constexpr int32_t kStripeBytes = 1 << 20;  // what each stripe claims to hold
  {
    zyk::test::log_capture quiet;
    pixels(honest, 1, 0);
    frame_end(win(1), 1, 0);
    painter->frame_end_packet(w, 0, 1, 0, 0, 1, 1, 0);  // the session's: a frame end is kept
    for (int i = 1; i <= 2500; ++i) {
      // A token buffer stands for the payload: the bound counts what the packet says it holds.
      painter->pixels_packet(w, i, 1, 0, 0, 16, 16, malloc(4), kStripeBytes, 0, free);
      ASSERT_LE(table->held_bytes(), kSessionHeldBytes) << "stripe " << i;
    }
  }
  // As the heap holds them: the packet, and the stripe's buffer in whole pages.
  const int64_t packet = heap_bytes(int64_t(sizeof(dp)));
  const int64_t kept = (kSessionHeldBytes - packet) / (heap_bytes(kStripeBytes) + packet);
  EXPECT_EQ(receiver_refusals().packets_over_bound.load() - dropped, 2500 - kept);
  // The bounded session came while the other had work: its packets go first (nothing is
  // charged here), in their order.
  EXPECT_EQ(take(), "end w85 f0 s0");
  dp* oldest_kept = painter->next_packet();
  EXPECT_EQ(oldest_kept->frame, 2500 - kept + 1) << "the oldest went";
  std::vector<std::string> others;
  for (dp* p = oldest_kept; p; p = painter->queued_packets() > 0 ? painter->next_packet() : nullptr) {
    if (p->wndw == w) {
      free(p->u.p.p);
    } else {
      others.push_back(std::string(p->type == DP_PIXELS ? "px" : "end") + " w" +
                       std::to_string(p->wndw->appWindow));
    }
    delete p;
  }
  EXPECT_EQ(others, (std::vector<std::string>{"px w100", "end w101"}));
  EXPECT_EQ(table->queued_bytes.load(), 0);
}

TEST_F(PainterQueues, MainStreamComesFirstAndSecondaryFramesGoWhole) {
  make();
  pixels(win(1), 3, 1);
  frame_end(win(1), 3, 1);
  pixels(win(0), 7, 0);
  frame_end(win(0), 7, 0);
  pixels(win(2), 3, 2);
  frame_end(win(2), 3, 2);
  EXPECT_EQ(take(), "px w100 f7 s0");
  EXPECT_EQ(take(), "end w100 f7 s0");
  EXPECT_EQ(take(), "px w101 f3 s1");
  EXPECT_EQ(take(), "end w101 f3 s1");
  EXPECT_EQ(take(), "px w102 f3 s2");
  EXPECT_EQ(take(), "end w102 f3 s2");
}

TEST_F(PainterQueues, StalledMainFrameIsAbandonedAfterOneSecondForAWaitingSecondaryFrame) {
  make();
  pixels(win(0), 7, 0);
  EXPECT_EQ(take(), "px w100 f7 s0");  // a main-stream frame is now in progress
  win(1)->udp_in_progress = 1;
  win(1)->patches_painted = 3;
  pixels(win(1), 6, 1);
  frame_end(win(1), 6, 1);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(take(), "px w101 f6 s1");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_EQ(win(1)->udp_in_progress, 0);
  EXPECT_EQ(win(1)->patches_painted, 0);
  const auto events = log().snapshot();
  EXPECT_NE(std::find(events.begin(), events.end(), "drop 101"), events.end());
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct skip_case {
  int32_t threshold;
  double fraction, intercept;
  int32_t backlog;  // main-stream frames of the window waiting
  int32_t skipped;  // secondary frames then dropped
};

std::ostream& operator<<(std::ostream& os, const skip_case& c) {
  return os << "threshold " << c.threshold << " fraction " << c.fraction << " intercept "
            << c.intercept << " backlog " << c.backlog;
}

struct SkipArithmetic : PainterQueues, testing::WithParamInterface<skip_case> {};

// Window 100 is the one behind; window 101's secondary frames follow each of its frames, so a
// dropped frame shows as the next packet being window 101's.
TEST_P(SkipArithmetic, FrameEndThatFindsTheBacklogIsShownAndThenFramesAreSkipped) {
  const skip_case c = GetParam();
  settings.skip_threshold = c.threshold;
  settings.skip_fraction = c.fraction;
  settings.skip_intercept = c.intercept;
  settings.skip_verbose = 1;
  make();
  set_backlog(win(0), c.backlog);
  zyk::test::log_capture capture;
  std::vector<int> shown;
  for (int f = 1; f <= c.skipped + 2; ++f) {
    pixels(win(0), f, 2);
    frame_end(win(0), f, 2);
    pixels(win(1), f, 2);
    frame_end(win(1), f, 2);
    const std::string f_s2 = " f" + std::to_string(f) + " s2";
    std::string got = take();
    if (got == "px w100" + f_s2) {
      EXPECT_EQ(take(), "end w100" + f_s2);
      shown.push_back(f);
      got = take();
    }
    EXPECT_EQ(got, "px w101" + f_s2);
    EXPECT_EQ(take(), "end w101" + f_s2);
  }
  const std::string said = capture.text();
  std::vector<int> expected;
  if (c.skipped == 0) {
    for (int f = 1; f <= 2; ++f) expected.push_back(f);
    EXPECT_EQ(said, "");
  } else {
    expected = {1, c.skipped + 2};
    EXPECT_NE(said.find("skipping " + std::to_string(c.skipped) + " frames\n"), std::string::npos)
        << said;
  }
  EXPECT_EQ(shown, expected);
}

TEST_F(PainterQueues, MainStreamPacketsAreNeverSkipped) {
  settings.skip_threshold = 0;
  make();
  set_backlog(win(0), 5);
  win(0)->skip_state = jrt_skip_state::skipping;
  win(0)->skip_count = 3;
  pixels(win(0), 1, 0);
  EXPECT_EQ(take(), "px w100 f1 s0");
}

INSTANTIATE_TEST_SUITE_P(Table, SkipArithmetic,
                         testing::Values(skip_case{4, 1.0, 0.0, 5, 5}, skip_case{4, 1.0, 0.0, 4, 0},
                                         skip_case{4, 0.0, 0.0, 7, 1}, skip_case{4, 0.5, 0.0, 7, 3},
                                         skip_case{4, 1.0, 10.0, 6, 6},
                                         skip_case{2, 0.5, -0.4, 3, 1},
                                         // Settings read without a range check: never more
                                         // than the backlog, never fewer than one.
                                         skip_case{4, 1e300, 0.0, 5, 5},
                                         skip_case{4, -1e300, 0.0, 5, 1},
                                         skip_case{4, kInf, 0.0, 5, 5},
                                         skip_case{4, kNaN, 0.0, 5, 1},
                                         skip_case{4, 1.0, kInf, 5, 5},
                                         skip_case{4, 1.0, -kInf, 5, 1},
                                         skip_case{4, 1.0, kNaN, 5, 1}));

}  // namespace

namespace {

// Receive blocking: a producer enqueues on its own thread; the test takes packets.
struct ReceiveBlocking : PainterQueues {
  // Longest wait for the producer to reach where it stops, on a loaded machine.
  static constexpr long kSettleMs = 10000;
  // How long a wrong release is given to show; a slow machine can only make it go unseen.
  static constexpr long kQuietMs = 100;

  std::atomic<int> queued{0};
  std::atomic<bool> done{false};
  std::thread producer;
  void TearDown() override {
    if (producer.joinable()) producer.join();
    PainterQueues::TearDown();
  }
  void run_producer(std::function<void()> body) {
    producer = std::thread([this, body = std::move(body)] {
      body();
      done = true;
    });
  }
  // Enqueues n main-stream frames (pixels + frame end) of win(0), then secondary frame ends.
  void produce(int frames, int stream = 0) {
    run_producer([this, frames, stream] {
      for (int f = 1; f <= frames; ++f) {
        pixels(win(0), f, stream);
        frame_end(win(0), f, stream);
        ++queued;
      }
    });
  }
  // Waits until the producer has queued n frames and then stopped, blocked or finished; true when
  // it stopped at exactly n. A producer just released is still counted as blocked until it wakes,
  // and it counts its frame only after that, so a block seen with n queued is the new one.
  bool settles_at(int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs);
    while (!done.load()) {
      if (queued.load() >= n && painter->wait_blocked(1, 20)) break;
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (queued.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return queued.load() == n;
  }
};

TEST_F(ReceiveBlocking, FrameEndAboveTheThresholdBlocksUntilThePainterTakesAFrameEnd) {
  settings.block_threshold = 3;
  make();
  produce(5);
  EXPECT_TRUE(settles_at(3)) << "the 4th frame end raised the backlog to 4 and blocks";
  EXPECT_EQ(painter->frames_queued_of(win(0)), 4);
  EXPECT_EQ(take(), "px w100 f1 s0");
  EXPECT_FALSE(painter->wait_blocked(0, kQuietMs)) << "pixels do not release it";
  EXPECT_EQ(queued.load(), 3);
  EXPECT_EQ(take(), "end w100 f1 s0");
  EXPECT_TRUE(settles_at(4)) << "one frame end taken releases one blocked frame end";
  for (int i = 0; i < 4; ++i) {
    take();
    take();
  }
  EXPECT_TRUE(settles_at(5));
}

TEST_F(ReceiveBlocking, DisabledBlockingNeverBlocks) {
  settings.block_threshold = 1;
  settings.disable_block = 1;
  make();
  produce(6);
  EXPECT_TRUE(settles_at(6));
  EXPECT_EQ(painter->frames_queued_of(win(0)), 6);
}

TEST_F(ReceiveBlocking, SecondaryFrameEndsNeitherBlockNorCount) {
  settings.block_threshold = 0;
  make();
  produce(4, 1);
  EXPECT_TRUE(settles_at(4));
  EXPECT_EQ(painter->frames_queued_of(win(0)), 0);
}

TEST_F(ReceiveBlocking, OnlyAMainStreamFrameEndBlocks) {
  settings.block_threshold = 0;
  make();
  set_backlog(win(0), 10);  // a backlog, as left by frames queued earlier
  run_producer([this] {
    pixels(win(0), 1, 0);
    painter->geometry_packet(win(0), 1, 0, 0, 10, 10);
    ++queued;
  });
  EXPECT_TRUE(settles_at(1));
}

}  // namespace

namespace {

// Queue discipline: blocked producers, several painter threads, ended sessions.
struct QueueDiscipline : PainterQueues {
  std::vector<std::thread> producers;
  void TearDown() override {
    for (std::thread& t : producers) t.join();
    PainterQueues::TearDown();
  }
  // A producer that queues one main-stream frame of the window and blocks on its frame end.
  void blocked_frame(wndw* w) {
    producers.emplace_back([this, w] {
      pixels(w, 1, 0);
      frame_end(w, 1, 0);
    });
  }
};

TEST_F(QueueDiscipline, OneFrameEndTakenReleasesEveryBlockedProducer) {
  settings.block_threshold = 0;
  make();
  blocked_frame(win(0));
  blocked_frame(win(1));
  ASSERT_TRUE(painter->wait_blocked(2, 5000));
  std::string taken = take();
  while (taken.rfind("end", 0) != 0) taken = take();
  EXPECT_TRUE(painter->wait_blocked(0, 5000)) << "both sessions go on after one frame end";
}

TEST_F(QueueDiscipline, AFrameEndTakenWhileNobodyWaitedReleasesNoLaterBlock) {
  settings.block_threshold = 1;
  make();
  frame_end(win(0), 1, 0);  // a backlog of 1: no block
  EXPECT_EQ(take(), "end w100 f1 s0");  // nobody is blocked when this frame end is taken
  producers.emplace_back([this] {
    frame_end(win(0), 2, 0);
    frame_end(win(0), 3, 0);  // a backlog of 2: blocks
  });
  ASSERT_TRUE(painter->wait_blocked(1, 5000));
  EXPECT_FALSE(painter->wait_blocked(0, 100)) << "released by a frame end taken before it blocked";
  EXPECT_EQ(take(), "end w100 f2 s0");
  EXPECT_TRUE(painter->wait_blocked(0, 5000));
}

TEST_F(QueueDiscipline, OnlyAFrameEndOfItsOwnSessionReleasesABlockedProducer) {
  settings.block_threshold = 1;
  make();
  std::unique_ptr<window_table> a{window_table_create()}, b{window_table_create()};
  win(0)->table = a.get();
  win(1)->table = b.get();
  producers.emplace_back([this] {
    frame_end(win(0), 1, 0);
    frame_end(win(0), 2, 0);  // a: a backlog of 2, blocks
  });
  ASSERT_TRUE(painter->wait_blocked(1, 5000));
  frame_end(win(1), 1, 0);  // b: a backlog of 1, no block; it comes back while a has work
  EXPECT_EQ(take(), "end w101 f1 s0");
  EXPECT_FALSE(painter->wait_blocked(0, 100)) << "b's frames let a queue no further";
  EXPECT_EQ(take(), "end w100 f1 s0");
  EXPECT_TRUE(painter->wait_blocked(0, 5000));
  producers.back().join();
  producers.pop_back();
  EXPECT_EQ(take(), "end w100 f2 s0");
}

TEST_F(QueueDiscipline, DroppingItsSessionReleasesABlockedProducer) {
  settings.block_threshold = 0;
  make();
  std::unique_ptr<window_table> a{window_table_create()};
  win(0)->table = a.get();
  producers.emplace_back([this] { frame_end(win(0), 1, 0); });
  ASSERT_TRUE(painter->wait_blocked(1, 5000));
  painter->drop_session(a.get());
  EXPECT_TRUE(painter->wait_blocked(0, 5000));
  producers.back().join();
  producers.pop_back();
  EXPECT_EQ(painter->queued_packets(), 0);
}

TEST_F(QueueDiscipline, StopEndsEveryPainterThread) {
  for (int threads : {1, 2, 3}) {
    auto painter_of = std::make_shared<Jrt_painter>(settings, threads);
    for (int f = 1; f <= 5; ++f) {
      painter_of->pixels_packet(win(0), f, 0, 0, 0, 1, 1, nullptr, 0, 0, nullptr);
      painter_of->frame_end_packet(win(0), f, 1, 0, 0, 1, 1, 0);
    }
    auto stopped = std::async(std::launch::async, [p = std::move(painter_of)]() mutable {
      p.reset();
    });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << threads << " painter threads do not stop";
  }
}

// DropPatches of an abandoned frame: another thread must get the queue lock meanwhile.
std::atomic<Jrt_painter*> g_probe_painter{nullptr};
std::atomic<int> g_lock_free_during_backend{-1};
void probing_drop(wndw* w) {
  Jrt_painter* p = g_probe_painter.load();
  auto probe = std::async(std::launch::async, [p] { return p->main_frames(); });
  g_lock_free_during_backend =
      probe.wait_for(std::chrono::seconds(2)) == std::future_status::ready ? 1 : 0;
  probe.wait();
  receiver_test::rec_drop(w);
}

TEST_F(QueueDiscipline, TheBackendIsNotCalledUnderTheQueueLock) {
  static window_backend probing = receiver_test::kRecordingBackend;
  probing.DropPatches = probing_drop;
  receiver_set_window_backend(&probing);
  make();
  g_probe_painter = painter.get();
  pixels(win(0), 7, 0);
  EXPECT_EQ(take(), "px w100 f7 s0");  // a main-stream frame in progress
  pixels(win(1), 6, 1);
  frame_end(win(1), 6, 1);
  EXPECT_EQ(take(), "px w101 f6 s1");  // after the stall, its patches dropped first
  EXPECT_EQ(g_lock_free_during_backend.load(), 1);
}

// Two sessions' window tables on one painter; one of them ends.
struct EndedSession : PainterQueues {
  window_table* a = nullptr;
  window_table* b = nullptr;
  void SetUp() override {
    PainterQueues::SetUp();
    a = window_table_create();
    b = window_table_create();
  }
  void TearDown() override {
    PainterQueues::TearDown();
    delete a;
    delete b;
  }
  // Pixels and a frame end on the main stream and on stream 1 for a new window of the table.
  void frames_of(window_table* t, uint32_t id) {
    wndw* w = find_window(t, id, 1);
    for (int stream : {0, 1}) {
      pixels(w, 1, stream);
      frame_end(w, 1, stream);
    }
  }
};

TEST_F(EndedSession, ItsQueuedPacketsAreDroppedAndTheOthersKept) {
  make();
  a->painter = b->painter = painter.get();
  frames_of(a, 1);
  frames_of(b, 2);
  frames_of(a, 3);
  a->painter = nullptr;  // the session stopped queueing
  painter->drop_session(a);
  EXPECT_EQ(painter->queued_packets(), 5) << "b's new-window packet and its two frames";
  EXPECT_EQ(painter->main_frames(), 1);
  EXPECT_EQ(painter->stream_frames(1), 1);
  for (int s = 0; s < Jrt_painter::kSlots; ++s) {
    if (wndw* owner = painter->slot_owner(s)) {
      EXPECT_EQ(owner->table, b) << "slot " << s;
    }
  }
  for (int i = 0; i < 5; ++i) {
    dp* p = painter->next_packet();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->wndw->table, b);
    delete p;
  }
}

// The painter is inside a backend call for the ending session: drop_session waits for it.
std::mutex g_gate_lock;
std::condition_variable g_gate_changed;
bool g_in_paint = false;
bool g_gate_open = false;
int gated_paint(wndw* w, int32_t x, int32_t y, int32_t width, int32_t height, int32_t mcus,
                void* pixels, jrt_free_fn free_fn, const tile_geometry* tile) {
  std::unique_lock<std::mutex> hold(g_gate_lock);
  g_in_paint = true;
  g_gate_changed.notify_all();
  g_gate_changed.wait(hold, [] { return g_gate_open; });
  hold.unlock();
  return receiver_test::rec_paint(w, x, y, width, height, mcus, pixels, free_fn, tile);
}

TEST_F(EndedSession, DropWaitsForThePacketBeingPainted) {
  static window_backend gated = receiver_test::kRecordingBackend;
  gated.PaintPix = gated_paint;
  receiver_set_window_backend(&gated);
  painter = std::make_unique<Jrt_painter>(settings, 1);
  a->painter = painter.get();
  wndw* w = find_window(a, 1, 1);
  uint8_t* px = static_cast<uint8_t*>(std::malloc(4));
  painter->pixels_packet(w, 1, 0, 0, 0, 1, 1, px, 4, 0, rthd_free);
  {
    std::unique_lock<std::mutex> hold(g_gate_lock);
    ASSERT_TRUE(g_gate_changed.wait_for(hold, std::chrono::seconds(5), [] { return g_in_paint; }));
  }
  a->painter = nullptr;
  auto dropped = std::async(std::launch::async, [this] { painter->drop_session(a); });
  EXPECT_EQ(dropped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "returned while the painter was still painting the session's window";
  {
    std::lock_guard<std::mutex> hold(g_gate_lock);
    g_gate_open = true;
  }
  g_gate_changed.notify_all();
  EXPECT_EQ(dropped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
