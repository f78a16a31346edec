// Queue order, frame skipping and flow control of one receiver_link, without sockets: the test is
// both the capturing thread (enqueue) and the sender loop (next_message).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "jrt/libjrt/sender/receiver_link.h"
#include "jrt/libjrt/sender/tests/sender_fixture.h"

namespace {

using sender_test::stats;

// A thread that must stay held (flow control) gives no event while it waits: it is given this
// long to return wrongly. A slow machine can only let a wrong release go unseen, never fail a
// right one.
constexpr auto kMustStayHeld = std::chrono::milliseconds(50);

window_node make_node(int id, uint32_t window) {
  window_node n;
  n.window = window;
  n.id = id;
  return n;
}

settings_snapshot interactive(bool on) {
  settings_snapshot s;
  s.interact_mode = on ? 1 : 0;
  return s;
}

sb_ptr message(window_node& node, int32_t type, int32_t frame, int32_t stream = JRT_STREAM_MAIN,
               const settings_snapshot& snapshot = interactive(true)) {
  auto m = std::make_unique<sb>();
  m->header.window = int32_t(node.window);
  m->header.type = type;
  m->header.frame = frame;
  m->stream = stream;
  m->node = &node;
  m->has_snapshot = true;
  m->snapshot = snapshot;
  if (type == JRT_STRIPE) {
    m->carrier = std::make_shared<pixel_carrier>(sender_test::make_pixels(2, 2, 0),
                                                 sender_test::free_pixels);
  }
  return m;
}

// Frames as the receiver sees them: the frame number of every delivered frame end.
std::vector<int32_t> drain_frame_ends(receiver_link& link, int messages) {
  std::vector<int32_t> frames;
  for (int i = 0; i < messages; ++i) {
    sb_ptr m = link.next_message();
    if (m->is_frame_end()) frames.push_back(m->header.frame);
  }
  return frames;
}

// Skipping: frames queued (stripe + frame end each) before the loop takes any, then drained.
struct skip_case {
  const char* name;
  uint32_t features;
  int frames;
  double intercept;
  std::vector<int32_t> delivered;
  double fraction = 1.0;
};
std::ostream& operator<<(std::ostream& os, const skip_case& c) { return os << c.name; }

class SkipTable : public ::testing::TestWithParam<skip_case> {};

TEST_P(SkipTable, DropsWholeFramesOfALaggingReceiver) {
  const skip_case& c = GetParam();
  sender_test::reset_stats();
  skip_settings skip;
  skip.intercept = c.intercept;
  skip.fraction = c.fraction;
  {
    receiver_link link(-1, skip);
    link.features = c.features;
    window_node node = make_node(0, 7);
    for (int f = 1; f <= c.frames; ++f) {
      link.enqueue_main(message(node, JRT_STRIPE, f));
      link.enqueue_main(message(node, JRT_FRAME_END, f));
    }
    // Dropped messages are never handed out, so drain only as many as are delivered.
    const int delivered = int(c.delivered.size()) * 2;
    EXPECT_EQ(drain_frame_ends(link, delivered), c.delivered);
    EXPECT_EQ(link.try_next_message(), nullptr) << "the rest is dropped";
  }
  EXPECT_EQ(stats().pixels_freed.load(), c.frames) << "every carrier released exactly once";
}

const uint32_t kAll = JRT_FEATURES_ALL;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const uint32_t kNoLatency = JRT_FEATURES_ALL & ~JRT_FEATURE_LATENCY;

INSTANTIATE_TEST_SUITE_P(
    Queue, SkipTable,
    ::testing::Values(
        skip_case{"four_queued_no_skip", kAll, 4, 0.0, {1, 2, 3, 4}},
        skip_case{"five_queued_lag_three", kAll, 5, 0.0, {1, 5}},
        // The queue keeps threshold + 1 frames: the oldest leaves at enqueue, then skipping.
        skip_case{"six_queued_oldest_dropped_then_lag_three", kAll, 6, 0.0, {2, 6}},
        skip_case{"many_queued_newest_five_kept", kAll, 20, 0.0, {16, 20}},
        skip_case{"lag_below_one_drops_one", kAll, 5, -10.0, {1, 3, 4, 5}},
        skip_case{"no_latency_feature_never_skips_but_keeps_five", kNoLatency, 8, 0.0,
                  {4, 5, 6, 7, 8}},
        // Settings read without a range check: a run as long as they ask, or one frame.
        skip_case{"huge_fraction_drops_the_rest", kAll, 5, 0.0, {1}, 1e300},
        skip_case{"infinite_fraction_drops_the_rest", kAll, 5, 0.0, {1}, kInf},
        skip_case{"huge_negative_fraction_drops_one", kAll, 5, 0.0, {1, 3, 4, 5}, -1e300},
        skip_case{"fraction_no_number_drops_one", kAll, 5, 0.0, {1, 3, 4, 5}, kNaN},
        skip_case{"infinite_intercept_drops_the_rest", kAll, 5, kInf, {1}},
        skip_case{"negative_infinite_intercept_drops_one", kAll, 5, -kInf, {1, 3, 4, 5}},
        skip_case{"intercept_no_number_drops_one", kAll, 5, kNaN, {1, 3, 4, 5}}),
    [](const auto& info) { return std::string(info.param.name); });

// Spoiling stands in for queuing a frame and skipping it: a link that spoils every frame it would
// skip delivers the same frames as one that queues them all, the loop draining both after every
// capture. Before the captures, a burst of frames sets the skipping run going.
struct spoil_case {
  const char* name;
  uint32_t features;
  double intercept;           // lengthens the skipping run beyond the frames queued
  std::vector<bool> spoiled;  // per capture after the burst
  std::vector<int32_t> delivered;
};
std::ostream& operator<<(std::ostream& os, const spoil_case& c) { return os << c.name; }

class SpoilTable : public ::testing::TestWithParam<spoil_case> {};

TEST_P(SpoilTable, SpoilsOnlyWhatSkippingWouldDrop) {
  const spoil_case& c = GetParam();
  constexpr int kBurst = 5;  // one more than the threshold: skipping begins at the first frame end
  skip_settings skip;
  skip.intercept = c.intercept;
  receiver_link queues_all(-1, skip), spoils(-1, skip);
  window_node a = make_node(0, 7), b = make_node(0, 7);
  std::vector<int32_t> delivered_all, delivered_spoiling;
  auto drain = [](receiver_link& link, std::vector<int32_t>& frames) {
    for (sb_ptr m = link.try_next_message(); m; m = link.try_next_message()) {
      if (m->is_frame_end()) frames.push_back(m->header.frame);
    }
  };
  auto queue_frame = [&](receiver_link& link, window_node& node, int32_t f) {
    link.enqueue_main(message(node, JRT_STRIPE, f, JRT_STREAM_MAIN, interactive(true)));
    link.enqueue_main(message(node, JRT_FRAME_END, f, JRT_STREAM_MAIN, interactive(true)));
  };
  auto burst = [&](receiver_link& link, window_node& node, std::vector<int32_t>& frames) {
    link.features = c.features;
    for (int32_t f = 1; f <= kBurst; ++f) queue_frame(link, node, f);
    drain(link, frames);
  };
  burst(queues_all, a, delivered_all);
  burst(spoils, b, delivered_spoiling);
  std::vector<bool> spoiled;
  for (int32_t f = kBurst + 1; f <= kBurst + int32_t(c.spoiled.size()); ++f) {
    queue_frame(queues_all, a, f);
    drain(queues_all, delivered_all);
    const bool spoil = spoils.skips_next_frame(0);
    spoiled.push_back(spoil);
    if (spoil) {
      spoils.spoil_next_frame(0);
    } else {
      queue_frame(spoils, b, f);
    }
    drain(spoils, delivered_spoiling);
  }
  EXPECT_EQ(spoiled, c.spoiled);
  EXPECT_EQ(delivered_spoiling, delivered_all);
  EXPECT_EQ(delivered_all, c.delivered);
}

INSTANTIATE_TEST_SUITE_P(
    Queue, SpoilTable,
    ::testing::Values(
        // Run of 5 - 2 + 3 = 6 frames: the 4 queued behind frame 1 and the next 2 captures.
        spoil_case{"run_outlasts_the_queue", kAll, 3.0,
                   {true, true, false, false}, {1, 8, 9}},
        // With the default run (queued - 2) the frames to skip are always queued already.
        spoil_case{"default_run_never_spoils", kAll, 0.0,
                   {false, false, false}, {1, 5, 6, 7, 8}},
        spoil_case{"no_latency_feature_never_spoils", kNoLatency, 3.0,
                   {false, false}, {1, 2, 3, 4, 5, 6, 7}}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the receiver's features, a window keeps only its newest frames on the main queue; the
// dropped ones leave whole, with their stripes' carriers, and other windows' messages stay.
TEST(Queue, MainQueueKeepsAFewFramesPerWindow) {
  sender_test::reset_stats();
  {
    receiver_link link(-1, skip_settings{});
    link.features = kNoLatency;
    window_node a = make_node(0, 0xA), b = make_node(1, 0xB);
    link.enqueue_main(message(b, JRT_STRIPE, 1));
    link.enqueue_main(message(b, JRT_FRAME_END, 1));
    for (int f = 1; f <= 10; ++f) {
      link.enqueue_main(message(a, JRT_STRIPE, f));
      link.enqueue_main(message(a, JRT_FRAME_END, f));
      link.enqueue_main(message(a, JRT_ACK, f));
    }
    link.enqueue_main(message(b, JRT_FRAME_END, 2));
    EXPECT_EQ(link.frames_kept(), 5);
    EXPECT_EQ(link.frames_dropped(), 5);
    EXPECT_EQ(stats().pixels_freed.load(), 5) << "dropped stripes released at enqueue";

    std::vector<std::pair<int32_t, int32_t>> ends;  // (window, frame) of delivered frame ends
    for (sb_ptr m = link.try_next_message(); m; m = link.try_next_message()) {
      if (m->is_frame_end()) ends.emplace_back(m->header.window, m->header.frame);
    }
    EXPECT_EQ(ends, (std::vector<std::pair<int32_t, int32_t>>{
                        {0xB, 1}, {0xA, 6}, {0xA, 7}, {0xA, 8}, {0xA, 9}, {0xA, 10}, {0xB, 2}}));
    EXPECT_EQ(link.frames_outstanding(0), 0);
  }
  EXPECT_EQ(stats().pixels_freed.load(), 11);

  // The bound follows the skip threshold, within limits of its own.
  skip_settings skip;
  skip.threshold = 1000;
  EXPECT_EQ(receiver_link(-1, skip).frames_kept(), 8);
  skip.threshold = 0;
  EXPECT_EQ(receiver_link(-1, skip).frames_kept(), 3) << "what a non-interactive capture queues";
}

// A frame the loop has begun to send is never cut short by the bound: the next frame goes.
TEST(Queue, TheBoundNeverCutsAFrameAlreadyOnItsWay) {
  receiver_link link(-1, skip_settings{});
  link.features = kNoLatency;
  window_node a = make_node(0, 0xA);
  link.enqueue_main(message(a, JRT_STRIPE, 1));
  link.enqueue_main(message(a, JRT_STRIPE, 1));
  link.enqueue_main(message(a, JRT_FRAME_END, 1));
  sb_ptr first = link.try_next_message();  // frame 1 is on its way
  ASSERT_EQ(first->header.frame, 1);
  for (int f = 2; f <= 6; ++f) {  // one frame more than the five kept
    link.enqueue_main(message(a, JRT_STRIPE, f));
    link.enqueue_main(message(a, JRT_FRAME_END, f));
  }
  EXPECT_EQ(link.frames_dropped(), 1);
  std::vector<std::pair<int32_t, int32_t>> rest;  // (type, frame) of what follows
  for (sb_ptr m = link.try_next_message(); m; m = link.try_next_message()) {
    rest.emplace_back(m->header.type, m->header.frame);
  }
  ASSERT_GE(rest.size(), 2u);
  EXPECT_EQ(rest[0], std::make_pair(int32_t(JRT_STRIPE), 1)) << "frame 1 keeps its tail";
  EXPECT_EQ(rest[1], std::make_pair(int32_t(JRT_FRAME_END), 1));
  EXPECT_EQ(rest[2], std::make_pair(int32_t(JRT_STRIPE), 3)) << "frame 2 went instead";
}

TEST(Queue, NonInteractiveModeNeverSkips) {
  skip_settings eager;
  eager.threshold = 0;  // would skip at once in interactive mode
  receiver_link link(-1, eager);
  link.features = kAll;
  window_node node = make_node(0, 7);
  std::thread capture([&] {
    for (int f = 1; f <= 8; ++f) {
      link.enqueue_main(message(node, JRT_FRAME_END, f, JRT_STREAM_MAIN, interactive(false)));
    }
  });
  EXPECT_EQ(drain_frame_ends(link, 8), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  capture.join();
}

TEST(Queue, SecondaryStreamKeepsOnlyTheNewestCompleteFramePerWindow) {
  receiver_link link(-1, skip_settings{});
  window_node a = make_node(0, 0xA), b = make_node(1, 0xB);
  link.enqueue_secondary(message(a, JRT_STRIPE, 1, JRT_STREAM_TU));
  link.enqueue_secondary(message(a, JRT_FRAME_END, 1, JRT_STREAM_TU));
  link.enqueue_secondary(message(b, JRT_STRIPE, 1, JRT_STREAM_TU));
  link.enqueue_secondary(message(b, JRT_FRAME_END, 1, JRT_STREAM_TU));
  link.enqueue_secondary(message(a, JRT_STRIPE, 2, JRT_STREAM_TU));
  link.enqueue_secondary(message(a, JRT_FRAME_END, 2, JRT_STREAM_TU));
  // Secondary streams are served only while no acknowledgement is outstanding.
  link.ack_sent();
  link.ack_received();

  std::vector<std::pair<int32_t, int32_t>> order;  // (window, frame)
  for (int i = 0; i < 4; ++i) {
    sb_ptr m = link.next_message();
    order.emplace_back(m->header.window, m->header.frame);
  }
  EXPECT_EQ(order, (std::vector<std::pair<int32_t, int32_t>>{{0xB, 1}, {0xB, 1}, {0xA, 2}, {0xA, 2}}));
}

TEST(Queue, SecondaryFrameWaitsForMainQueueAndAcknowledgement) {
  receiver_link link(-1, skip_settings{});
  window_node node = make_node(0, 7);
  link.ack_sent();  // one request unanswered
  link.enqueue_secondary(message(node, JRT_FRAME_END, 1, JRT_STREAM_UPDATE));
  link.enqueue_main(message(node, JRT_WINDOW_GEOMETRY, 1));

  EXPECT_EQ(link.next_message()->header.type, JRT_WINDOW_GEOMETRY);
  std::atomic<int32_t> stream{-1};
  std::thread loop([&] { stream = link.next_message()->stream; });
  std::this_thread::sleep_for(kMustStayHeld);
  EXPECT_EQ(stream.load(), -1) << "served although an acknowledgement is outstanding";
  link.ack_received();
  loop.join();
  EXPECT_EQ(stream.load(), JRT_STREAM_UPDATE);
}

TEST(Queue, NonInteractiveCaptureWaitsOnItsOwnWindow) {
  receiver_link link(-1, skip_settings{});
  window_node node = make_node(3, 7);
  std::atomic<int> queued{0};
  std::thread capture([&] {
    for (int f = 1; f <= 3; ++f) {
      link.enqueue_main(message(node, JRT_FRAME_END, f, JRT_STREAM_MAIN, interactive(false)));
      ++queued;
    }
  });
  ASSERT_TRUE(zyk::test::eventually([&] { return link.frames_outstanding(3) == 3; },
                                    jrt_test::kDefaultTimeoutMs));
  std::this_thread::sleep_for(kMustStayHeld);
  EXPECT_EQ(queued.load(), 2) << "the third outstanding frame must hold the capture back";
  link.next_message();
  capture.join();
  EXPECT_EQ(queued.load(), 3);
  EXPECT_EQ(link.frames_outstanding(3), 2);
}

// Every window has its counters on every link, whatever its id: a window seen after many others
// is bounded, skipped and holds a non-interactive capture back as window 0 is.
class WindowIdTable : public ::testing::TestWithParam<int> {};

TEST_P(WindowIdTable, EveryWindowIsBoundedSkippedAndWaitedOn) {
  const int id = GetParam();
  constexpr int kFrames = 20;
  sender_test::reset_stats();
  {
    // A receiver that reads nothing keeps the window's newest frames only.
    receiver_link link(-1, skip_settings{});
    link.features = kNoLatency;
    window_node node = make_node(id, 7);
    for (int f = 1; f <= kFrames; ++f) {
      link.enqueue_main(message(node, JRT_STRIPE, f));
      link.enqueue_main(message(node, JRT_FRAME_END, f));
    }
    const int kept = link.frames_kept();
    EXPECT_EQ(link.frames_outstanding(id), kept);
    EXPECT_EQ(link.queued().messages, size_t(2 * kept));
    EXPECT_EQ(link.frames_dropped(), kFrames - kept);
    EXPECT_EQ(stats().pixels_freed.load(), kFrames - kept) << "dropped stripes released at enqueue";
  }
  {
    // Skipping as in SkipTable's many_queued case, then a run long enough to spoil a capture.
    skip_settings skip;
    skip.intercept = 3.0;
    receiver_link link(-1, skip);
    link.features = kAll;
    window_node node = make_node(id, 7);
    EXPECT_FALSE(link.skips_next_frame(id)) << "a window not seen yet is not skipping";
    for (int f = 1; f <= kFrames; ++f) {
      link.enqueue_main(message(node, JRT_STRIPE, f));
      link.enqueue_main(message(node, JRT_FRAME_END, f));
    }
    // Of the five kept (16..20) the first goes out, then a run of 5 - 2 + 3 = 6 begins.
    EXPECT_EQ(drain_frame_ends(link, 2), (std::vector<int32_t>{16}));
    EXPECT_EQ(link.try_next_message(), nullptr) << "17..20 skipped";
    EXPECT_TRUE(link.skips_next_frame(id));
  }
  {
    receiver_link link(-1, skip_settings{});
    window_node node = make_node(id, 7);
    std::atomic<bool> returned{false};
    std::thread capture([&] {
      for (int f = 1; f <= 3; ++f) {
        link.enqueue_main(message(node, JRT_FRAME_END, f, JRT_STREAM_MAIN, interactive(false)));
      }
      returned = true;
    });
    ASSERT_TRUE(zyk::test::eventually([&] { return link.frames_outstanding(id) == 3; },
                                      jrt_test::kDefaultTimeoutMs));
    EXPECT_FALSE(returned.load()) << "the third outstanding frame must hold the capture back";
    link.next_message();
    capture.join();
    EXPECT_EQ(link.frames_outstanding(id), 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Queue, WindowIdTable, ::testing::Values(0, 31, 32, 40, 1000),
                         [](const auto& info) { return "id_" + std::to_string(info.param); });

TEST(Queue, AcknowledgementWindowHoldsBackAfterThreeRequests) {
  receiver_link link(-1, skip_settings{});
  for (int i = 0; i < 3; ++i) link.ack_sent();
  std::atomic<bool> released{false};
  std::thread loop([&] {
    link.wait_ack_window();
    released = true;
  });
  std::this_thread::sleep_for(kMustStayHeld);
  EXPECT_FALSE(released.load());
  link.ack_received();
  loop.join();
  EXPECT_EQ(link.acks_outstanding(), 2);
}

TEST(Queue, SequenceNumbersCountEveryQueuedMessage) {
  receiver_link link(-1, skip_settings{});
  window_node node = make_node(0, 7);
  link.enqueue_main(message(node, JRT_WINDOW_GEOMETRY, 1));
  link.enqueue_secondary(message(node, JRT_STRIPE, 1, JRT_STREAM_UPDATE));
  link.enqueue_main(message(node, JRT_FRAME_END, 1));
  EXPECT_EQ(link.next_message()->header.seq, 0);
  EXPECT_EQ(link.next_message()->header.seq, 2);
  EXPECT_EQ(link.next_sequence(), 3u);
}

TEST(Queue, RetiringReleasesQueuedMessagesAndWaitingCaptures) {
  sender_test::reset_stats();
  receiver_link link(-1, skip_settings{});
  window_node node = make_node(0, 7);
  link.enqueue_secondary(message(node, JRT_STRIPE, 1, JRT_STREAM_TU));
  std::thread capture([&] {
    for (int f = 1; f <= 3; ++f) {
      link.enqueue_main(message(node, JRT_STRIPE, f, JRT_STREAM_MAIN, interactive(false)));
      link.enqueue_main(message(node, JRT_FRAME_END, f, JRT_STREAM_MAIN, interactive(false)));
    }
  });
  ASSERT_TRUE(zyk::test::eventually([&] { return link.frames_outstanding(0) == 3; },
                                    jrt_test::kDefaultTimeoutMs));
  link.mark_failed();
  EXPECT_EQ(link.next_message(), nullptr);
  link.retire();
  capture.join();  // the capture is not left waiting on a gone receiver
  EXPECT_EQ(stats().pixels_freed.load(), 4);

  link.enqueue_main(message(node, JRT_STRIPE, 4));
  EXPECT_EQ(stats().pixels_freed.load(), 5) << "a message for a retired link is released at once";
}

// A batch (a frame's ends on two streams and its acknowledgement request) is queued whole before a
// non-interactive capture is held back, with the sequence numbers of one-by-one queuing.
TEST(Queue, BatchIsQueuedWholeBeforeTheCaptureWaits) {
  receiver_link link(-1, skip_settings{});
  window_node node = make_node(0, 7);
  const settings_snapshot held = interactive(false);
  for (int f = 1; f <= 2; ++f) link.enqueue_main(message(node, JRT_FRAME_END, f, JRT_STREAM_MAIN, held));
  std::atomic<bool> returned{false};
  std::thread capture([&] {
    sb_ptr batch[3] = {message(node, JRT_FRAME_END, 3, JRT_STREAM_MAIN, held),
                       message(node, JRT_FRAME_END, 3, JRT_STREAM_UPDATE, held),
                       message(node, JRT_ACK, 3, JRT_STREAM_MAIN, held)};
    link.enqueue_batch(batch);
    returned = true;
  });
  ASSERT_TRUE(zyk::test::eventually([&] { return link.queued().messages == 5; },
                                    jrt_test::kDefaultTimeoutMs));
  EXPECT_FALSE(returned.load()) << "three frames outstanding must hold the capture back";
  EXPECT_EQ(link.next_message()->header.seq, 0);
  capture.join();
  EXPECT_EQ(link.next_message()->header.seq, 1);
  EXPECT_EQ(link.next_message()->header.seq, 2);
  const sb_ptr ack = link.next_message();
  EXPECT_EQ(ack->header.type, JRT_ACK);
  EXPECT_EQ(ack->header.seq, 4) << "the stream-2 frame end took its number in batch order";
  EXPECT_EQ(link.next_sequence(), 5u);
}

// A message that arrives just as the loop begins to wait must wake it, from any producer: the
// queuing captures, and the acknowledgement that opens the way for a queued stream-1 frame. The
// loop waits either in next_message or as a writer does: parked, until the link's wake is called.
// A lost wake leaves the loop blocked; the watchdog then fails the link so the test ends.
class WaitingLoop : public ::testing::TestWithParam<bool> {};

TEST_P(WaitingLoop, IsWokenByEveryProducer) {
  const bool parked = GetParam();
  constexpr int kProducers = 8, kPerProducer = 3000, kAckRounds = 3000;
  constexpr long kWatchdogMs = 60000;  // far beyond the run's length; only a lost wake reaches it
  receiver_link link(-1, skip_settings{});
  std::mutex wake_lock;
  std::condition_variable wake_signal;
  bool woken = false;
  if (parked) {
    link.set_wake([&] {
      std::lock_guard<std::mutex> hold(wake_lock);
      woken = true;
      wake_signal.notify_one();
    });
  }
  auto next = [&]() -> sb_ptr {
    if (!parked) return link.next_message();
    for (;;) {
      if (sb_ptr m = link.try_next_message()) return m;
      if (link.failed()) return nullptr;
      if (!link.park()) continue;
      std::unique_lock<std::mutex> hold(wake_lock);
      wake_signal.wait(hold, [&] { return woken; });
      woken = false;
    }
  };
  window_node node = make_node(0, 7);
  Event done;
  std::atomic<int> received{0};
  std::thread loop([&] {
    for (int i = 0; i < kProducers * kPerProducer; ++i) {
      sb_ptr m = link.try_next_message();
      if (!m) m = next();
      if (!m) break;
      received.fetch_add(1);
    }
    for (int i = 0; i < kAckRounds; ++i) {
      link.ack_sent();      // this round's stream-1 frame waits for the answer
      if (!next()) break;  // that frame's end
      received.fetch_add(1);
    }
    done.signal();
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Messages of no window: never counted, bounded or skipped, so every message arrives.
        sb_ptr batch[2];
        const size_t n = (i + p) % 3 == 0 && i + 1 < kPerProducer ? 2 : 1;
        for (size_t k = 0; k < n; ++k) {
          batch[k] = std::make_unique<sb>();
          batch[k]->header.type = JRT_WINDOW_GEOMETRY;
        }
        link.enqueue_batch(std::span<sb_ptr>(batch, n));
        if (n == 2) ++i;
      }
    });
  }
  for (std::thread& t : producers) t.join();
  std::thread answers([&] {
    for (int r = 0; r < kAckRounds; ++r) {
      // The frame is queued first and the answer arrives while the loop may be going to sleep.
      while (link.acks_outstanding() != 1) {
        if (link.failed()) return;
        std::this_thread::yield();
      }
      link.enqueue_secondary(message(node, JRT_FRAME_END, r + 1, JRT_STREAM_TU));
      link.ack_received();
    }
  });
  const bool finished = done.wait(kWatchdogMs);
  if (!finished) link.mark_failed();
  answers.join();
  loop.join();
  EXPECT_TRUE(finished) << "the loop missed a wake after " << received.load() << " messages";
  EXPECT_EQ(received.load(), kProducers * kPerProducer + kAckRounds);
}

INSTANTIATE_TEST_SUITE_P(Queue, WaitingLoop, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Parked" : "InNextMessage"; });

}  // namespace
