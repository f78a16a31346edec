// The receiver engine against the real frame sender over loopback: frames of several sizes and
// stripe counts, several windows, several sessions, a slow backend, a receiver that goes away.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <map>

#include "jrt/libjrt/jrt_config.h"
#include "receiver/tests/receiver_test_support.h"
#include "tests/integration/receiver/loopback_harness.h"
#include "tests/support/eventually.h"

namespace {

using receiver_loopback::codec;
using receiver_loopback::harness;
using receiver_test::log;

// The recording backend with a hook the tests use to slow the painter down or act mid-frame.
std::function<void(wndw*, int32_t y)>& paint_hook() {
  // Function-local static shared by every test in this file; SetUp and TearDown reset it so a
  // lambda capturing one test's locals never outlives that test.
  static std::function<void(wndw*, int32_t)> hook;
  return hook;
}
int hooked_paint(wndw* w, int32_t x, int32_t y, int32_t width, int32_t height, int32_t mcus,
                 void* pixels, jrt_free_fn free_fn, const tile_geometry* tile) {
  // Checked first because calling an empty std::function throws std::bad_function_call; with no
  // hook set, painting goes straight to the recorder.
  if (paint_hook()) paint_hook()(w, y);
  return receiver_test::rec_paint(w, x, y, width, height, mcus, pixels, free_fn, tile);
}
// Aggregate initialisation fills the fields in declaration order, so hooked_paint sits in the
// paint slot and every other entry is the plain recording backend.
const window_backend kBackend = {receiver_test::rec_initialize, receiver_test::rec_configure,
                                 receiver_test::rec_release,    receiver_test::rec_resize,
                                 hooked_paint,                  receiver_test::rec_swap,
                                 receiver_test::rec_drop};

struct Loopback : testing::Test {
  void SetUp() override {
    // Installed before any harness exists, so every session these tests start paints through
    // kBackend.
    receiver_set_window_backend(&kBackend);
    log().clear();
    paint_hook() = nullptr;
  }
  void TearDown() override {
    paint_hook() = nullptr;
    // Locals of the test body, the harness included, are destroyed before TearDown runs, so a
    // painter still present here means some session kept its reference.
    EXPECT_EQ(receiver_single_painter(), nullptr) << "every session gave the painter back";
    receiver_set_window_backend(nullptr);
  }
};

// What was captured, by window and frame number: stripe pixels by top row.
using expected_frames = std::map<std::pair<uint32_t, int32_t>, std::map<int32_t, std::vector<uint8_t>>>;

// Waits until swaps reach frames times sessions (a 3-window, 4-frame case with one session needs
// 12), then checks each swap under the log lock. An ASSERT failure returns from this helper only.
void expect_all_frames_arrived_pixel_exact(const expected_frames& sent, size_t sessions) {
  ASSERT_TRUE(zyk::test::eventually([&] { return log().swap_count() >= sent.size() * sessions; },
                                    receiver_loopback::kWaitMs))
      << log().swap_count() << " of " << sent.size() * sessions << " frames swapped";
  std::lock_guard<std::mutex> hold(log().lock);
  std::map<std::pair<uint32_t, int32_t>, size_t> seen;
  for (const receiver_test::swap_record& s : log().swaps) {
    const auto key = std::make_pair(s.window, s.frame);
    const auto it = sent.find(key);
    // The wait accepts more swaps than expected, so a swap of a frame never sent is caught here
    // rather than by the count.
    ASSERT_NE(it, sent.end()) << "window " << s.window << " frame " << s.frame;
    ++seen[key];
    // A swap must carry exactly one painted patch per sent stripe, and each patch is then matched
    // by its top row.
    ASSERT_EQ(s.patches.size(), it->second.size()) << "window " << s.window << " frame " << s.frame;
    for (const receiver_test::painted_patch& p : s.patches) {
      const auto stripe = it->second.find(p.y);
      ASSERT_NE(stripe, it->second.end()) << "stripe at row " << p.y;
      EXPECT_TRUE(p.pixels == stripe->second)
          << "window " << s.window << " frame " << s.frame << " stripe at row " << p.y;
    }
  }
  // seen[key] default-constructs to 0 for a frame never swapped, so a lost frame fails here; a
  // duplicate fails too, since each must appear exactly sessions times.
  for (const auto& [key, stripes] : sent) EXPECT_EQ(seen[key], sessions) << "frame " << key.second;
}

struct frames_case {
  codec c;
  int width, height, stripes, windows, frames;
};
std::ostream& operator<<(std::ostream& os, const frames_case& f) {
  return os << receiver_loopback::codec_name(f.c) << " " << f.width << "x" << f.height << " in "
            << f.stripes << " stripes, " << f.windows << " windows, " << f.frames << " frames";
}

struct Frames : Loopback, testing::WithParamInterface<frames_case> {};

TEST_P(Frames, EveryFrameOfEveryWindowArrivesPixelExact) {
  const frames_case fc = GetParam();
  expected_frames sent;
  {
    harness h(fc.c);
    ASSERT_TRUE(h.add_session());
    for (int f = 1; f <= fc.frames; ++f) {
      for (int w = 0; w < fc.windows; ++w) {
        // Each window gets its own ID and an offset rect, e.g. w = 2 is window 0x5002 at (90, 80).
        const uint32_t window = 0x5000 + uint32_t(w);
        const client_rect rect{10 + 40 * w, 20 + 30 * w, fc.width, fc.height};
        // The seed f*10+w differs for every frame and window pair while windows stay below 10
        // (frame 3, window 2 gives 32); the last argument asks for patch-codec stripes.
        const auto frame = receiver_loopback::make_frame(rect, fc.stripes, uint32_t(f * 10 + w),
                                                         fc.c == codec::patch);
        // Stripes are keyed by top row so they can be looked up by each painted patch's y.
        auto& stripes = sent[{window, f}];
        for (size_t i = 0; i < frame.stripes.size(); ++i) stripes[frame.top_rows[i]] = frame.stripes[i];
        h.capture(window, rect, frame);
      }
    }
    // Checked inside the scope so the harness is still alive while the frames drain.
    expect_all_frames_arrived_pixel_exact(sent, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Frames,
                         testing::Values(frames_case{codec::run_length, 64, 32, 4, 1, 5},
                                         frames_case{codec::patch, 64, 32, 4, 1, 5},
                                         frames_case{codec::run_length, 333, 97, 7, 3, 4},
                                         frames_case{codec::patch, 333, 97, 7, 3, 4},
                                         frames_case{codec::patch, 1000, 600, 1, 2, 3},
                                         frames_case{codec::run_length, 640, 480, 16, 2, 4}));

TEST_F(Loopback, TwoSessionsShareThePainterAndAllTheirFramesComplete) {
  expected_frames sent;
  harness h(codec::patch);
  ASSERT_TRUE(h.add_session());
  ASSERT_TRUE(h.add_session());
  // Both sessions must resolve to the same painter object, holding one reference each.
  EXPECT_EQ(&*h.receiver(0).painter, &*h.receiver(1).painter);
  EXPECT_EQ(receiver_single_painter_refs(), 2);
  for (int f = 1; f <= 4; ++f) {
    for (uint32_t window : {0x61u, 0x62u}) {
      const client_rect rect{0, 0, 120, 48};
      // Seeds window*100+f keep the two windows' pixels apart: 0x61 gives 9701 to 9704, 0x62 gives
      // 9801 to 9804.
      const auto frame = receiver_loopback::make_frame(rect, 3, window * 100 + uint32_t(f), true);
      auto& stripes = sent[{window, f}];
      for (size_t i = 0; i < frame.stripes.size(); ++i) stripes[frame.top_rows[i]] = frame.stripes[i];
      h.capture(window, rect, frame);
    }
  }
  expect_all_frames_arrived_pixel_exact(sent, 2);
}

TEST_F(Loopback, SlowBackendEngagesReceiveBlockingAndTheBacklogStaysBounded) {
  // Threshold 0: every frame end that finds another one waiting blocks its receive thread.
  setenv("HBQ_BLOCK_THRESHOLD", "0", 1);
  setenv("HBQ_BLOCK_VERBOSE", "1", 1);
  // The settings are read into the configuration only here, so they are re-read after setting and
  // again after unsetting them at the end.
  jrt_read_config();
  std::atomic<int32_t> worst{0};
  std::atomic<Jrt_painter*> painter{nullptr};
  // Each paint sleeps 4 ms so frames arrive faster than they are painted, and records the largest
  // per-window queue the painter reports.
  paint_hook() = [&](wndw* w, int32_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    // painter is null before the harness exists and is cleared before it is destroyed, so the hook
    // never queries a painter that has gone away.
    if (Jrt_painter* p = painter.load()) {
      const int32_t queued = p->frames_queued_of(w);
      if (queued > worst) worst = queued;
    }
  };
  // The verbose setting makes blocking transitions print to stderr, which the checks below search.
  testing::internal::CaptureStderr();
  expected_frames sent;
  {
    harness h(codec::run_length);
    ASSERT_TRUE(h.add_session());
    painter = h.receiver(0).painter;
    for (int f = 1; f <= 20; ++f) {
      const client_rect rect{0, 0, 64, 32};
      const auto frame = receiver_loopback::make_frame(rect, 4, uint32_t(f), false);
      auto& stripes = sent[{0x70, f}];
      for (size_t i = 0; i < frame.stripes.size(); ++i) stripes[frame.top_rows[i]] = frame.stripes[i];
      h.capture(0x70, rect, frame);
    }
    expect_all_frames_arrived_pixel_exact(sent, 1);
    painter = nullptr;
  }
  const std::string said = testing::internal::GetCapturedStderr();
  unsetenv("HBQ_BLOCK_THRESHOLD");
  unsetenv("HBQ_BLOCK_VERBOSE");
  jrt_read_config();
  EXPECT_NE(said.find("receive blocking\n"), std::string::npos);
  EXPECT_NE(said.find("receive unblocking\n"), std::string::npos);
  EXPECT_LE(worst.load(), 1) << "one frame end above the threshold at most";
}

TEST_F(Loopback, ReceiverThatDisconnectsMidFrameIsRetiredBySender) {
  // The hook is in place before the painter thread starts (it reads the hook unlocked).
  std::atomic<int> fd{-1};
  std::atomic<int> paints{0};
  paint_hook() = [&](wndw*, int32_t) {
    if (++paints == 10) shutdown(fd.load(), SHUT_RDWR);  // the 2nd stripe of the 3rd frame
  };
  harness h(codec::run_length);
  ASSERT_TRUE(h.add_session());
  fd = h.receiver_socket(0);
  for (int f = 1; f <= 12; ++f) {
    const client_rect rect{0, 0, 64, 32};
    h.capture(0x71, rect, receiver_loopback::make_frame(rect, 4, uint32_t(f), false));
    // Stops capturing once the receiver side has ended instead of sending all 12 frames.
    if (h.session_ended(0)) break;
  }
  EXPECT_TRUE(zyk::test::eventually([&] { return h.session_ended(0); }, receiver_loopback::kWaitMs))
      << paints.load() << " stripes painted, " << log().swap_count() << " frames";
  // The sender notices at its next write or read and retires the link: frames go on being
  // captured until it has.
  EXPECT_TRUE(zyk::test::eventually(
      [&] {
        if (h.sender_side_ended(0)) return true;
        const client_rect rect{0, 0, 64, 32};
        // Each retry captures one more frame (seed 99) so the sender has a write on which to find
        // the dead link.
        h.capture(0x71, rect, receiver_loopback::make_frame(rect, 4, 99, false));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
      },
      receiver_loopback::kWaitMs));
  EXPECT_EQ(h.sender().live_receivers(), 0);
  // The shutdown at the tenth stripe paint cuts the session inside the third frame, so at most a
  // few of the 12 frames can have been swapped.
  EXPECT_LT(log().swap_count(), 12u);
}

}  // namespace
