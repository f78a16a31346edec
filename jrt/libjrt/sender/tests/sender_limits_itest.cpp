// What one receiver can make the sender hold: queued frames of a receiver that stopped reading or
// acknowledging, the time a stalled or silent peer keeps its link, and the threads a link starts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "jrt/libjrt/sender/tests/sender_fixture.h"
#include "platform/net.h"

namespace {

using jrt_test::test_receiver;
using sender_test::harness;
using sender_test::kWindow;
using sender_test::stats;
using zyk::test::eventually;

// A window big enough that its frames are worth bounding: 128 KiB raw a frame in 4 stripes.
constexpr client_rect kBigWindow{0, 0, 256, 128};
constexpr int kStripes = 4;
constexpr int64_t kFrameBytes = int64_t(kBigWindow.w) * kBigWindow.h * 4;
// Far more frames than any bound keeps.
constexpr int kFramesCaptured = 200;

sender_options with_limits(int setup_ms, int stall_ms) {
  sender_options o = harness::default_options();
  o.limits.setup_ms = setup_ms;
  o.limits.stall_ms = stall_ms;
  return o;
}

// A receiver that joined and then stalls: it stops reading, or reads on without ever
// acknowledging. The sender must keep a few frames for it, and retire it after the stall limit.
struct stall_case {
  const char* name;
  uint32_t features;
  bool keeps_reading;
  int windows_before = 0;  // other windows the sender saw first: the stalled one's id
};
std::ostream& operator<<(std::ostream& os, const stall_case& c) { return os << c.name; }

class StalledReceiver : public ::testing::TestWithParam<stall_case> {
 protected:
  // Joins a receiver and, when the case says so, reads everything it is sent on a thread.
  void join(harness& h) {
    for (int w = 1; w <= GetParam().windows_before; ++w) h.capture(kWindow + uint32_t(w));
    rx = std::make_unique<test_receiver>(h.pair(), 60000);
    ASSERT_TRUE(rx->join(GetParam().features));
    ASSERT_TRUE(h.wait_live(1));
    h.sender().admit_receivers();
    ASSERT_EQ(h.sender().active_receivers()->size(), 1u);
    if (GetParam().keeps_reading) {
      reader = std::thread([this] {
        test_receiver::message m;
        while (rx->read_message(m)) {
        }
      });
    }
  }
  void TearDown() override {
    if (rx) shutdown(rx->fd(), SHUT_RDWR);
    if (reader.joinable()) reader.join();
  }
  std::unique_ptr<test_receiver> rx;
  std::thread reader;
};

TEST_P(StalledReceiver, HoldsOnlyAFewFramesWhileStalled) {
  harness h(with_limits(10000, 600000));  // no retirement during this test
  join(h);
  auto link = h.sender().active_receivers()->at(0);
  for (int f = 0; f < kFramesCaptured; ++f) h.capture(kWindow, {}, kStripes, kBigWindow);

  const auto load = link->queued();
  const int kept = link->frames_kept();
  // The kept frames and the one being built; each frame is geometry, stripes, end, request.
  EXPECT_LE(load.messages, size_t(kept + 1) * (kStripes + 3));
  EXPECT_LE(load.bytes, (kept + 1) * (kFrameBytes + JRT_ACK_PAYLOAD_SIZE));
  EXPECT_GT(link->frames_dropped(), kFramesCaptured / 2);
  EXPECT_LE(link->frames_outstanding(GetParam().windows_before), kept);
  // Stripes still alive anywhere: queued, or in the loop's hands (one batch of writes at most).
  const int64_t held = stats().pixels_allocated.load() - stats().pixels_freed.load();
  EXPECT_LE(held, (kept + 1) * kStripes + 64) << "of " << kFramesCaptured * kStripes;
}

TEST_P(StalledReceiver, IsRetiredAfterTheStallLimit) {
  harness h(with_limits(10000, 300));
  join(h);
  // Frames keep coming, as from an application that draws on: the receiver answers none.
  ASSERT_TRUE(eventually([&] {
    h.capture(kWindow, {}, kStripes, kBigWindow);
    return h.bridges_running() == 0;
  }, 20000)) << "a stalled receiver must be let go";
  EXPECT_EQ(h.sender().live_receivers(), 0);
  EXPECT_TRUE(rx->sees_end_of_stream());
  h.capture();  // drops the retired link
  EXPECT_TRUE(h.sender().active_receivers()->empty());
  EXPECT_EQ(stats().pixels_allocated.load(), stats().pixels_freed.load())
      << "every stripe of the retired link released";
}

const uint32_t kNoLatency = JRT_FEATURES_ALL & ~JRT_FEATURE_LATENCY;

INSTANTIATE_TEST_SUITE_P(
    Limits, StalledReceiver,
    ::testing::Values(stall_case{"stops_reading", JRT_FEATURES_ALL, false},
                      stall_case{"stops_reading_without_latency_feature", kNoLatency, false},
                      stall_case{"reads_but_never_acknowledges", JRT_FEATURES_ALL, true},
                      stall_case{"reads_but_never_acknowledges_without_latency_feature",
                                 kNoLatency, true},
                      stall_case{"stops_reading_window_after_forty_others", JRT_FEATURES_ALL,
                                 false, 40},
                      stall_case{"stops_reading_window_after_forty_others_without_latency_feature",
                                 kNoLatency, false, 40}),
    [](const auto& info) { return std::string(info.param.name); });

// Receivers that pass the key check and then misbehave in the set-up exchange. Each one is kept
// connected (silent or half-done) while the sender must let go of it by itself.
enum class misbehaviour {
  silent,                    // reads nothing, sends nothing
  silent_after_config,       // reads the configuration header, never replies
  truncated_reply,           // half a RemoteseatInfo, then silence
  truncated_reply_then_close,
  wrong_base,
  wrong_rsbase,
  silent_at_handshake,       // full reply, never echoes the handshake
  short_echo,                // two bytes of the echo, then silence
  close_at_handshake,
  garbage_after_handshake_then_close,
};
struct bad_case {
  const char* name;
  misbehaviour how;
};
std::ostream& operator<<(std::ostream& os, const bad_case& c) { return os << c.name; }

// Plays the case on rx; the connection stays open unless the case closes it.
void misbehave(test_receiver& rx, misbehaviour how) {
  const auto info = jrt_encoded(RemoteseatInfo{});
  if (how == misbehaviour::silent) return;
  rx.read_config();
  switch (how) {
    case misbehaviour::truncated_reply:
    case misbehaviour::truncated_reply_then_close:
      rx.send_bytes(info.data(), info.size() / 2);
      break;
    case misbehaviour::wrong_base:
    case misbehaviour::wrong_rsbase: {
      RemoteseatInfo bad;
      (how == misbehaviour::wrong_base ? bad.base : bad.rsbase) ^= 0x01010101;
      rx.send_info(bad);
      break;
    }
    case misbehaviour::silent_after_config:
      break;
    default:
      rx.send_info();
      break;
  }
  uint8_t word[tcp_handshake::wire_size] = {};
  if (how == misbehaviour::short_echo) rx.send_bytes(word, 2);
  if (how == misbehaviour::garbage_after_handshake_then_close) {
    rx.echo_handshake();
    const uint8_t junk[3000] = {JRT_ACK_MSG_TYPE, 1, 2, 3};
    rx.send_bytes(junk, sizeof junk);
  }
  if (how == misbehaviour::truncated_reply_then_close || how == misbehaviour::close_at_handshake ||
      how == misbehaviour::garbage_after_handshake_then_close) {
    rx.close();
  }
}

class BadReceivers : public ::testing::TestWithParam<bad_case> {};

TEST_P(BadReceivers, EndEveryThreadAndFreeTheirPlaces) {
  constexpr int kTries = 5;
  // A sanitizer's runtime may start a thread of its own with the process's first thread: let it.
  std::thread([] {}).join();
  const int before = sender_test::thread_count();
  {
    harness h(with_limits(1000, 30000));  // short, yet ample for the good receiver below
    std::vector<std::unique_ptr<test_receiver>> peers;
    for (int i = 0; i < kTries; ++i) {
      peers.push_back(std::make_unique<test_receiver>(h.pair()));
      misbehave(*peers.back(), GetParam().how);
    }
    const int with_peers = sender_test::thread_count();
    // The peers are still there (those that did not close): the sender lets go by itself.
    EXPECT_TRUE(eventually([&] { return sender_test::thread_count() <= before; }, 10000))
        << sender_test::thread_count() - before << " threads left behind";
    printf("threads: %d before, %d with %d bad receivers paired, %d after they were let go\n",
           before, with_peers, kTries, sender_test::thread_count());
    EXPECT_TRUE(h.wait_bridges(0));
    EXPECT_EQ(h.sender().live_receivers(), 0) << "the places are free again";
    h.capture();
    EXPECT_TRUE(h.sender().active_receivers()->empty());

    // And a proper receiver is served afterwards.
    test_receiver good(h.pair());
    ASSERT_TRUE(good.join());
    ASSERT_TRUE(h.wait_live(1));
    h.capture();
    test_receiver::message m;
    EXPECT_TRUE(good.read_until(JRT_FRAME_END, m));
  }
  EXPECT_TRUE(eventually([&] { return sender_test::thread_count() <= before; },
                         jrt_test::kDefaultTimeoutMs));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, BadReceivers,
    ::testing::Values(bad_case{"silent", misbehaviour::silent},
                      bad_case{"silent_after_config", misbehaviour::silent_after_config},
                      bad_case{"truncated_reply", misbehaviour::truncated_reply},
                      bad_case{"truncated_reply_then_close",
                               misbehaviour::truncated_reply_then_close},
                      bad_case{"wrong_base", misbehaviour::wrong_base},
                      bad_case{"wrong_rsbase", misbehaviour::wrong_rsbase},
                      bad_case{"silent_at_handshake", misbehaviour::silent_at_handshake},
                      bad_case{"short_echo", misbehaviour::short_echo},
                      bad_case{"close_at_handshake", misbehaviour::close_at_handshake},
                      bad_case{"garbage_after_handshake_then_close",
                               misbehaviour::garbage_after_handshake_then_close}),
    [](const auto& info) { return std::string(info.param.name); });

// A receiver that goes silent at a stage of its set-up, while the application draws as fast as it
// can: it holds no more of the application's frames than a streaming one that stalled.
class SilentInSetUp : public ::testing::TestWithParam<bad_case> {};

TEST_P(SilentInSetUp, HoldsNoMoreFramesThanAStalledStreamingOne) {
  harness h(with_limits(600000, 600000));  // nothing is let go during this test
  test_receiver rx(h.pair(), 60000);
  misbehave(rx, GetParam().how);
  ASSERT_TRUE(h.wait_live(1));
  int64_t most_held = 0;
  for (int f = 0; f < kFramesCaptured * 4; ++f) {
    h.capture(kWindow, {}, kStripes, kBigWindow);
    most_held = std::max(most_held, stats().pixels_allocated.load() - stats().pixels_freed.load());
  }
  const auto table = h.sender().active_receivers();
  const int kept = table->empty() ? 0 : table->at(0)->frames_kept();
  // The kept frames and the one being built, and a batch in the loop's hands.
  EXPECT_LE(most_held, (kept + 1) * kStripes + 64) << "of " << kFramesCaptured * 4 * kStripes;
  if (!table->empty()) {
    EXPECT_LE(table->at(0)->queued().bytes, (kept + 1) * (kFrameBytes + JRT_ACK_PAYLOAD_SIZE));
  }
  EXPECT_EQ(h.sender().live_receivers(), 1) << "still being set up";
  rx.close();
  EXPECT_TRUE(h.wait_bridges(0));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SilentInSetUp,
    ::testing::Values(bad_case{"right_after_the_key_check", misbehaviour::silent},
                      bad_case{"after_the_configuration_header",
                               misbehaviour::silent_after_config},
                      bad_case{"at_the_handshake", misbehaviour::silent_at_handshake},
                      bad_case{"halfway_through_the_echo", misbehaviour::short_echo}),
    [](const auto& info) { return std::string(info.param.name); });

// Receivers share the threads that write to them and read their acknowledgements: one whose
// socket is full, or one that floods the sender with bytes, must not hold up the others.
enum class hog { stops_reading, floods };
struct hog_case {
  const char* name;
  hog how;
};
std::ostream& operator<<(std::ostream& os, const hog_case& c) { return os << c.name; }

class OneReceiverHogs : public ::testing::TestWithParam<hog_case> {};

TEST_P(OneReceiverHogs, HoldsUpNoneOfTheOthers) {
  sender_options o = with_limits(10000, 600000);
  o.compress = sender_test::raw_compress;  // frames as large as they come
  harness h(o);
  test_receiver hogger(h.pair(), 60000);
  ASSERT_TRUE(hogger.join());
  const int hogger_socket = h.last_sender_socket();
  jrt_test::auto_receiver good(h.pair());
  ASSERT_TRUE(good.wait_for([](const auto& s) { return s.joined; }));
  ASSERT_TRUE(h.wait_live(2));
  std::atomic<bool> flooding{GetParam().how == hog::floods};
  std::thread flood([&] {
    const std::vector<uint8_t> junk(64 << 10, 0x5A);
    while (flooding.load() && send(hogger.fd(), junk.data(), junk.size(), MSG_NOSIGNAL) > 0) {
    }
  });

  constexpr client_rect kHuge{0, 0, 1024, 1024};  // 4 MiB a frame
  constexpr int kFrames = 12;
  for (int f = 0; f < kFrames; ++f) h.capture(kWindow, {}, kStripes, kHuge);
  EXPECT_TRUE(good.wait_for([&](const auto& s) { return s.last_frame == kFrames; }))
      << "the well-behaved receiver gets every frame up to the last";
  if (GetParam().how == hog::stops_reading) {
    int unsent = 0;
    ASSERT_EQ(ioctl(hogger_socket, SIOCOUTQ, &unsent), 0);
    EXPECT_GT(unsent, 1 << 20) << "the other one's socket is full";
  }
  flooding.store(false);
  shutdown(hogger.fd(), SHUT_RDWR);
  flood.join();
}

INSTANTIATE_TEST_SUITE_P(Limits, OneReceiverHogs,
                         ::testing::Values(hog_case{"stops_reading", hog::stops_reading},
                                           hog_case{"floods_the_sender", hog::floods}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Limits, DataSocketSendsAtOnceAndWatchesItsPeer) {
  harness h(with_limits(10000, 12345));
  test_receiver rx(h.pair());
  ASSERT_TRUE(rx.read_config());  // the options are set before the exchange starts
  const int fd = h.last_sender_socket();
  namespace net = zyk::platform::net;
  EXPECT_EQ(net::get_int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(net::get_int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(net::get_int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 12345);
  // Room for a frame in flight where the kernel allows it, and no more than that: 2 MiB asked
  // for, which the kernel reports doubled.
  long wmem_max = 0;
  if (FILE* f = fopen("/proc/sys/net/core/wmem_max", "r")) {
    if (fscanf(f, "%ld", &wmem_max) != 1) wmem_max = 0;
    fclose(f);
  }
  if (wmem_max >= (2 << 20)) {
    EXPECT_EQ(net::get_int_option(fd, SOL_SOCKET, SO_SNDBUF), 4 << 20);
  } else {
    EXPECT_LE(net::get_int_option(fd, SOL_SOCKET, SO_SNDBUF), 2 * wmem_max)
        << "a smaller fixed buffer would switch autotuning off: left to the kernel";
  }
}

}  // namespace
