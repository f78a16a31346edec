// Frames from the capture to receivers over loopback: message layout, compression once per
// stream for all receivers, flow control, and receivers that come and go.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <vector>

#include "common/tests/log_capture.h"
#include "jrt/libjrt/rle.h"
#include "jrt/libjrt/sender/tests/sender_fixture.h"

namespace {

using jrt_test::auto_receiver;
using jrt_test::test_receiver;
using sender_test::harness;
using sender_test::kClient;
using sender_test::kRootHeight;
using sender_test::kWindow;
using sender_test::stats;

bool joined(const auto_receiver::stats& s) { return s.joined; }

TEST(FanOut, OneFrameAsTheReceiverReadsIt) {
  harness h;
  test_receiver rx(h.pair());
  ASSERT_TRUE(rx.join());
  ASSERT_TRUE(h.wait_live(1));
  h.capture();

  test_receiver::message m;
  ASSERT_TRUE(rx.read_message(m));
  EXPECT_EQ(m.header.type, JRT_WINDOW_GEOMETRY) << "a new window is announced with its client size";
  EXPECT_EQ(m.header.w, kClient.w);
  ASSERT_TRUE(rx.read_message(m));
  EXPECT_EQ(m.header.type, JRT_WINDOW_GEOMETRY) << "then every capture with the root size";
  EXPECT_EQ(m.header.w, sender_test::kRootWidth);
  EXPECT_EQ(m.header.h, kRootHeight);

  // Bottom stripe first; each stripe's y is its top row on the screen.
  const int rows = kClient.h / 4;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(rx.read_message(m));
    EXPECT_EQ(m.header.type, JRT_PIXELS_COMPRESSED);
    EXPECT_EQ(m.header.window, int32_t(kWindow));
    EXPECT_EQ(m.header.count, JRT_PIXELS_COUNT_MAIN);
    EXPECT_EQ(m.header.frame, 1) << "frame counters start at 1";
    EXPECT_EQ(m.header.codec_param, 1);
    EXPECT_EQ(m.header.x, kClient.x);
    EXPECT_EQ(m.header.y, kClient.y + kClient.h - (i + 1) * rows);
    EXPECT_EQ(m.header.w, kClient.w);
    EXPECT_EQ(m.header.h, rows);
    std::vector<uint32_t> pixels(size_t(kClient.w * rows));
    ASSERT_EQ(rle_decompress(m.payload.data(), 4, m.header.w, 0, 0, m.header.w, m.header.h,
                             m.header.length, pixels.data(), m.header.codec_param),
              1);
    EXPECT_EQ(pixels[3] & 0xFFFFFF, uint32_t(i + 2) & 0xFFFFFF) << "stripe " << i;
  }
  ASSERT_TRUE(rx.read_message(m));
  EXPECT_EQ(m.header.type, JRT_FRAME_END);
  EXPECT_EQ(m.header.count, 4);
  EXPECT_EQ(m.header.w, kClient.w);
  ASSERT_TRUE(rx.read_message(m));
  EXPECT_EQ(m.header.type, JRT_ACK);
  EXPECT_EQ(m.payload, std::vector<uint8_t>(JRT_ACK_PAYLOAD_SIZE, 0));
  EXPECT_EQ(m.header.seq, 7) << "two geometries, four stripes and a frame end before it";
}

// A window that shows nothing is told, as a visible region of no boxes with the next frame's
// number, to the receivers that were shown the window, ahead of its next frame; a receiver that
// joined after gets the next frame alone.
TEST(FanOut, AWindowThatShowsNothingIsToldToTheReceiversThatKnowIt) {
  harness h;
  test_receiver first(h.pair());
  ASSERT_TRUE(first.join());
  ASSERT_TRUE(h.wait_live(1));
  h.capture();
  test_receiver::message m;
  ASSERT_TRUE(first.read_until(JRT_ACK, m));
  test_receiver later(h.pair());
  ASSERT_TRUE(later.join());
  ASSERT_TRUE(h.wait_live(2));

  h.sender().send_window_hidden(kWindow);
  h.capture();
  ASSERT_TRUE(first.read_message(m));
  EXPECT_EQ(m.header.type, JRT_VISIBLE_REGION);
  EXPECT_EQ(m.header.window, int32_t(kWindow));
  EXPECT_EQ(m.header.frame, 2);
  EXPECT_EQ(m.payload, std::vector<uint8_t>(4, 0)) << "a count of no boxes";
  ASSERT_TRUE(first.read_until(JRT_FRAME_END, m));
  EXPECT_EQ(m.header.frame, 2);
  std::vector<test_receiver::message> before_end;
  ASSERT_TRUE(later.read_until(JRT_FRAME_END, m, &before_end));
  EXPECT_EQ(m.header.frame, 2);
  for (const auto& b : before_end) EXPECT_NE(b.header.type, JRT_VISIBLE_REGION);
}

// A receiver that keeps a window's visible region until another replaces it, and draws a stripe
// only where it lies inside it: the pixels of the window's frame end that it would show.
struct kept_region_view {
  std::optional<std::vector<jrt_region_box>> region;  // none yet: all of the window shows
  int64_t shown = 0;                                  // pixels drawn of the frame so far

  // False at the frame end.
  bool take(const test_receiver::message& m) {
    if (m.header.type == JRT_VISIBLE_REGION) {
      auto le16 = [&](size_t at) {
        return int16_t(m.payload.at(at) | m.payload.at(at + 1) << 8);
      };
      const int32_t count = int32_t(uint16_t(le16(0)) | uint32_t(uint16_t(le16(2))) << 16);
      region.emplace();
      for (size_t at = 4; at < 4 + 8 * size_t(count); at += 8) {
        region->push_back({le16(at), le16(at + 2), le16(at + 4), le16(at + 6)});
      }
    } else if (m.header.type == JRT_PIXELS_COMPRESSED) {
      const jrt_msg_hdr& h = m.header;
      if (!region) {
        shown += int64_t(h.w) * h.h;
      } else {
        for (const jrt_region_box& b : *region) {
          const int64_t w =
              std::min<int64_t>(h.x + h.w, b.right) - std::max<int64_t>(h.x, b.left);
          const int64_t r =
              std::min<int64_t>(h.y + h.h, b.bottom) - std::max<int64_t>(h.y, b.top);
          if (w > 0 && r > 0) shown += w * r;
        }
      }
    }
    return m.header.type != JRT_FRAME_END;
  }
};

// A window that shows again is given, ahead of its next frame, a visible region of its whole
// client rectangle by every receiver that was told it showed nothing, so that a receiver that
// keeps a region until another replaces it shows all of the frame; a receiver never told it
// showed nothing gets no region.
TEST(FanOut, AWindowThatShowsAgainIsShownWholeByAReceiverThatKeepsItsRegion) {
  harness h;
  test_receiver told(h.pair());
  ASSERT_TRUE(told.join());
  ASSERT_TRUE(h.wait_live(1));
  h.capture();
  test_receiver::message m;
  ASSERT_TRUE(told.read_until(JRT_ACK, m));
  test_receiver later(h.pair());
  ASSERT_TRUE(later.join());
  ASSERT_TRUE(h.wait_live(2));

  h.sender().send_window_hidden(kWindow);
  h.sender().send_window_shown(kWindow, kClient);
  h.capture();
  kept_region_view view;
  std::vector<int32_t> regions;  // box counts, in order
  do {
    ASSERT_TRUE(told.read_message(m));
    if (m.header.type == JRT_VISIBLE_REGION) {
      EXPECT_EQ(m.header.frame, 2) << "the frame that shows it again";
      regions.push_back(int32_t(m.payload.at(0)));
    }
  } while (view.take(m));
  EXPECT_EQ(regions, (std::vector<int32_t>{0, 1}));
  ASSERT_TRUE(view.region);
  EXPECT_EQ(view.region->size(), 1u);
  const jrt_region_box b = view.region->front();
  EXPECT_EQ(std::vector<int>({b.left, b.right, b.top, b.bottom}),
            std::vector<int>({kClient.x, kClient.x + kClient.w, kClient.y, kClient.y + kClient.h}));
  EXPECT_EQ(view.shown, int64_t(kClient.w) * kClient.h) << "all of the frame shows";

  kept_region_view fresh;
  do {
    ASSERT_TRUE(later.read_message(m));
    EXPECT_NE(m.header.type, JRT_VISIBLE_REGION) << "it was never told the window hid";
  } while (fresh.take(m));
  EXPECT_EQ(fresh.shown, int64_t(kClient.w) * kClient.h);

  // Told once: showing again without hiding in between brings no region.
  ASSERT_TRUE(told.read_until(JRT_ACK, m));
  h.sender().send_window_shown(kWindow, kClient);
  h.capture();
  std::vector<test_receiver::message> before;
  ASSERT_TRUE(told.read_until(JRT_FRAME_END, m, &before));
  EXPECT_EQ(m.header.frame, 3);
  for (const auto& earlier : before) EXPECT_NE(earlier.header.type, JRT_VISIBLE_REGION);
}

// A window that showed again and then moves or changes size is given a region of its new client
// rectangle by the receivers that keep the region it was given, ahead of the frame at the new
// place: all of each frame shows. A receiver never given one gets none.
TEST(FanOut, AWindowShownAgainThatMovesOrResizesStaysWholeForAReceiverThatKeepsItsRegion) {
  harness h;
  test_receiver told(h.pair());
  ASSERT_TRUE(told.join());
  ASSERT_TRUE(h.wait_live(1));
  h.capture();
  test_receiver::message m;
  ASSERT_TRUE(told.read_until(JRT_ACK, m));
  ASSERT_TRUE(told.send_ack(m.header.frame));
  test_receiver later(h.pair());
  ASSERT_TRUE(later.join());
  ASSERT_TRUE(h.wait_live(2));
  h.sender().send_window_hidden(kWindow);
  h.sender().send_window_shown(kWindow, kClient);
  h.capture();

  kept_region_view view, fresh;
  // Reads to the frame's acknowledgement request and answers it.
  const auto acknowledge = [&m](test_receiver& rx) {
    return rx.read_until(JRT_ACK, m) && rx.send_ack(m.header.frame);
  };
  while (view.take(m)) ASSERT_TRUE(told.read_message(m));
  ASSERT_TRUE(acknowledge(told));
  while (fresh.take(m)) ASSERT_TRUE(later.read_message(m));
  ASSERT_TRUE(acknowledge(later));
  const client_rect moved{kClient.x + 40, kClient.y + 24, kClient.w, kClient.h};
  const client_rect resized{moved.x, moved.y, kClient.w + 32, kClient.h + 16};
  for (const client_rect& rect : {moved, moved, resized}) {
    SCOPED_TRACE(rect.w);
    h.sender().send_window_rect(kWindow, rect);
    h.capture(kWindow, {}, 4, rect);
    view.shown = fresh.shown = 0;
    int regions = 0;
    do {
      ASSERT_TRUE(told.read_message(m));
      regions += m.header.type == JRT_VISIBLE_REGION;
    } while (view.take(m));
    EXPECT_EQ(view.shown, int64_t(rect.w) * rect.h) << "all of the frame shows";
    EXPECT_LE(regions, 1) << "a region only when the rectangle changed";
    do {
      ASSERT_TRUE(later.read_message(m));
      EXPECT_NE(m.header.type, JRT_VISIBLE_REGION) << "it keeps no region";
    } while (fresh.take(m));
    EXPECT_EQ(fresh.shown, int64_t(rect.w) * rect.h);
    ASSERT_TRUE(acknowledge(told));
    ASSERT_TRUE(acknowledge(later));
  }
}

// A codec that sends the refinement's stripes raw (codec word 0, the pixels themselves) and
// compresses the others: each stream's messages must carry their own output's word.
int raw_at_update_quality(const void* pixels, int bpp, int width, int height, void** out,
                          jrt_free_fn* free_out, int* size_out, int* codec_word,
                          const codec_params* params) {
  if (params->quality != settings_snapshot{}.update_quality) {
    return sender_test::counting_compress(pixels, bpp, width, height, out, free_out, size_out,
                                          codec_word, params);
  }
  ++stats().compress_calls;
  ++stats().calls_at_quality[params->quality];
  return sender_test::raw_compress(pixels, bpp, width, height, out, free_out, size_out, codec_word,
                                   params);
}

TEST(FanOut, EachStreamOfAStripeIsCompressedOnceForAllReceivers) {
  for (bool whole_frame : {false, true}) {
    SCOPED_TRACE(whole_frame ? "frames handed on whole" : "stripes handed on one by one");
    sender_options options = harness::default_options();
    options.compress = raw_at_update_quality;
    harness h(options);
    std::vector<std::unique_ptr<auto_receiver>> rxs;
    for (int i = 0; i < 8; ++i) rxs.push_back(std::make_unique<auto_receiver>(h.pair()));
    for (auto& rx : rxs) ASSERT_TRUE(rx->wait_for(joined));

    const int frames = 3;  // few enough that no receiver lags into skipping
    for (int f = 0; f < frames; ++f) h.capture(kWindow, {}, 4, kClient, whole_frame);
    settings_snapshot refined;
    refined.quality_update = 1;  // one more frame on streams 0 and 2
    h.capture(kWindow, refined, 4, kClient, whole_frame);

    for (auto& rx : rxs) {
      ASSERT_TRUE(rx->wait_for([&](const auto& s) {
        return s.count(JRT_FRAME_END) == frames + 1 && s.count(JRT_UPDATE_FRAME_END) == 1;
      }));
      const auto s = rx->snapshot();
      EXPECT_EQ(s.count(JRT_PIXELS_COMPRESSED), 4 * (frames + 1));
      EXPECT_EQ(s.count(JRT_UPDATE_PIXELS), 4);
      EXPECT_EQ(s.codec_words.at(JRT_PIXELS_COMPRESSED), std::set<int32_t>{1});
      EXPECT_EQ(s.codec_words.at(JRT_UPDATE_PIXELS), std::set<int32_t>{0});
    }
    EXPECT_EQ(stats().compress_calls.load(), 4 * frames + 2 * 4) << "once per stripe and stream";
    EXPECT_EQ(stats().calls_at_quality[refined.image_quality].load(), 4 * (frames + 1));
    EXPECT_EQ(stats().calls_at_quality[refined.update_quality].load(), 4);
    EXPECT_TRUE(zyk::test::eventually(
        [] { return stats().pixels_freed.load() == stats().pixels_allocated.load(); },
        jrt_test::kDefaultTimeoutMs))
        << "every carrier released once all receivers sent it";
  }
}

// A codec that refuses every refinement stripe (stream 2) and compresses the main stream.
std::atomic<int> refused_stripes{0};
int refuses_update_quality(const void* pixels, int bpp, int width, int height, void** out,
                           jrt_free_fn* free_out, int* size_out, int* codec_word,
                           const codec_params* params) {
  if (params->quality == settings_snapshot{}.update_quality) {
    ++stats().compress_calls;
    ++refused_stripes;
    return 0;
  }
  return sender_test::counting_compress(pixels, bpp, width, height, out, free_out, size_out,
                                        codec_word, params);
}

// A codec failure costs the stripes it refused, printed with the codec's messages once a second at
// most; the application goes on capturing and every viewer keeps its link and the main stream.
TEST(FanOut, StripesTheCodecRefusesAreDroppedAndTheApplicationGoesOn) {
  sender_options options = harness::default_options();
  options.compress = refuses_update_quality;
  options.skip.threshold = 1000;  // every receiver's loop meets every refused stripe
  harness h(options);
  auto_receiver a(h.pair()), b(h.pair());
  ASSERT_TRUE(a.wait_for(joined));
  ASSERT_TRUE(b.wait_for(joined));
  settings_snapshot refined;
  refined.quality_update = 1;
  const auto captured_from = std::chrono::steady_clock::now();
  zyk::test::log_capture capture;
  constexpr int kRefined = 3;
  for (int f = 0; f < kRefined; ++f) h.capture(kWindow, refined);
  h.capture(kWindow);  // a plain frame after them: a link the refusals broke never sees it
  for (auto_receiver* rx : {&a, &b}) {
    // The refinement goes out behind the main stream, and only its latest frame is sure to: its
    // frame end comes after the stripes refused, on a link they did not break.
    ASSERT_TRUE(rx->wait_for([](const auto& s) {
      return s.count(JRT_FRAME_END) == kRefined + 1 && s.count(JRT_ACK) == kRefined + 1 &&
             s.count(JRT_UPDATE_FRAME_END) > 0;
    }));
    const auto s = rx->snapshot();
    EXPECT_EQ(s.count(JRT_PIXELS_COMPRESSED), 4 * (kRefined + 1));
    EXPECT_EQ(s.count(JRT_UPDATE_PIXELS), 0) << "no refused stripe goes out";
    EXPECT_FALSE(s.ended);
  }
  EXPECT_GE(refused_stripes.load(), 4);
  const std::string err = capture.text();
  const auto captured_for = std::chrono::steady_clock::now() - captured_from;
  EXPECT_TRUE(zyk::test::eventually(
      [] { return stats().pixels_freed.load() == stats().pixels_allocated.load(); },
      jrt_test::kDefaultTimeoutMs))
      << "the refused stripes' carriers are released too";
  const std::string encoder = "HBQ: Compression encoder returns error\n";
  int printed = 0;
  for (size_t at = err.find(encoder); at != std::string::npos; at = err.find(encoder, at + 1)) {
    ++printed;
  }
  EXPECT_GE(printed, 1) << err;
  EXPECT_LE(printed, 1 + std::chrono::duration_cast<std::chrono::seconds>(captured_for).count())
      << "once a second at most, of the " << refused_stripes.load() << " refusals";
  EXPECT_NE(err.find("CompressPatch failure\n"), std::string::npos) << err;
}

TEST(FanOut, UnansweredAcknowledgementsStallTheMainStreamUntilAnswered) {
  sender_options options = harness::default_options();
  options.skip.threshold = 1000;  // a lagging receiver here must wait, not skip
  harness h(options);
  test_receiver rx(h.pair());
  ASSERT_TRUE(rx.join());
  ASSERT_TRUE(h.wait_live(1));
  for (int f = 0; f < 5; ++f) h.capture();

  // Three requests may be unanswered; the fourth frame's data waits.
  test_receiver::message m;
  std::vector<int32_t> acked;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(rx.read_until(JRT_ACK, m));
    acked.push_back(m.header.frame);
  }
  EXPECT_EQ(acked, (std::vector<int32_t>{1, 2, 3}));
  auto table = h.sender().active_receivers();
  ASSERT_TRUE(zyk::test::eventually([&] { return table->at(0)->acks_outstanding() == 3; },
                                    jrt_test::kDefaultTimeoutMs));
  rx.set_timeout(100);
  EXPECT_FALSE(rx.read_message(m)) << "nothing more while three requests are unanswered";
  rx.set_timeout(jrt_test::kDefaultTimeoutMs);
  ASSERT_TRUE(rx.send_ack(1));
  ASSERT_TRUE(rx.read_until(JRT_ACK, m));
  EXPECT_EQ(m.header.frame, 4) << "one answer lets one more frame through";
}

TEST(FanOut, AReceiverWhoseSocketFailsIsRetiredWithoutHoldingUpTheOthers) {
  harness h;
  auto_receiver stays_a(h.pair()), stays_b(h.pair());
  auto leaves = std::make_unique<auto_receiver>(h.pair());
  for (auto* rx : {&stays_a, &stays_b, leaves.get()}) ASSERT_TRUE(rx->wait_for(joined));
  h.capture();
  ASSERT_TRUE(leaves->wait_for([](const auto& s) { return s.count(JRT_FRAME_END) == 1; }));

  leaves->stop();
  ASSERT_TRUE(h.wait_bridges(2)) << "its loop and reader end";
  for (int f = 0; f < 20; ++f) h.capture();
  for (auto* rx : {&stays_a, &stays_b}) {
    // Lagging receivers may skip frames in between; the last one always arrives.
    EXPECT_TRUE(rx->wait_for([](const auto& s) { return s.last_frame == 21; }));
  }
  EXPECT_EQ(h.sender().active_receivers()->size(), 2u) << "the retired link left the table";
  EXPECT_TRUE(zyk::test::eventually(
      [] { return stats().pixels_freed.load() == stats().pixels_allocated.load(); },
      jrt_test::kDefaultTimeoutMs));
}

TEST(FanOut, HundredViewersOneAfterAnotherAreAllServed) {
  harness h;
  for (int viewer = 0; viewer < 100; ++viewer) {
    auto_receiver rx(h.pair());
    ASSERT_TRUE(rx.wait_for(joined)) << "viewer " << viewer;
    h.capture();
    ASSERT_TRUE(rx.wait_for([](const auto& s) { return s.count(JRT_ACK) == 1; }))
        << "viewer " << viewer;
    EXPECT_EQ(rx.snapshot().count(JRT_PIXELS_COMPRESSED), 4);
    rx.stop();
    ASSERT_TRUE(h.wait_bridges(0)) << "viewer " << viewer;
  }
  h.capture();
  EXPECT_TRUE(h.sender().active_receivers()->empty());
  EXPECT_EQ(stats().pixels_freed.load(), stats().pixels_allocated.load());
}

TEST(FanOut, StripesWithoutReceiversAreReleasedAndStillCounted) {
  for (bool whole_frame : {false, true}) {
    SCOPED_TRACE(whole_frame ? "whole frame" : "stripe by stripe");
    sender_test::reset_stats();
    harness h;
    h.capture(kWindow, {}, 4, kClient, whole_frame);
    EXPECT_EQ(stats().pixels_freed.load(), 4);
    EXPECT_EQ(stats().compress_calls.load(), 0);
  }
}

// A frame handed on whole reaches the receiver as the same messages, byte for byte, as one handed
// on stripe by stripe, the frame counter and sequence numbers going on across frames.
TEST(FanOut, AWholeFrameGoesOutAsTheSameBytesAsItsStripesOneByOne) {
  settings_snapshot other_quality;
  other_quality.image_quality = 40;
  const settings_snapshot snapshots[] = {{}, other_quality, {}};
  std::vector<std::vector<uint8_t>> wire[2];
  for (bool whole_frame : {false, true}) {
    harness h;
    test_receiver rx(h.pair());
    ASSERT_TRUE(rx.join());
    ASSERT_TRUE(h.wait_live(1));
    for (const settings_snapshot& snapshot : snapshots) {
      h.capture(kWindow, snapshot, 4, kClient, whole_frame);
      test_receiver::message m;
      do {
        ASSERT_TRUE(rx.read_message(m));
        const jrt_bytes<jrt_msg_hdr> header = jrt_encoded(m.header);
        std::vector<uint8_t> bytes(header.begin(), header.end());
        bytes.insert(bytes.end(), m.payload.begin(), m.payload.end());
        wire[whole_frame].push_back(std::move(bytes));
      } while (m.header.type != JRT_ACK);
      ASSERT_TRUE(rx.send_ack(m.header.frame));
    }
  }
  ASSERT_EQ(wire[0].size(), wire[1].size());
  // Geometry (two for a new window), four stripes, the frame end and the request, per frame.
  EXPECT_EQ(wire[0].size(), 1u + 3 * 7);
  for (size_t i = 0; i < wire[0].size(); ++i) EXPECT_EQ(wire[0][i], wire[1][i]) << "message " << i;
}

TEST(FanOut, NonInteractivePacingSpacesFrameEnds) {
  harness h;
  auto_receiver rx(h.pair());
  ASSERT_TRUE(rx.wait_for(joined));
  settings_snapshot snap;
  snap.interact_mode = 0;
  snap.pacing_ms = 40;
  const auto start = std::chrono::steady_clock::now();
  for (int f = 0; f < 4; ++f) h.capture(kWindow, snap);
  ASSERT_TRUE(rx.wait_for([](const auto& s) { return s.count(JRT_FRAME_END) == 4; }));
  // Three waits of 40 ms between four frame ends (the first may leave at once).
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
}

}  // namespace

namespace {

// While UDP is active, a link whose UDP is not enabled gets every frame over TCP: on stream 1
// when the TCP copy is on, else on stream 0 with its frame end.
struct udp_fallback_case {
  const char* name;
  bool enable_tu;
  int32_t pixel_type;
  int32_t frame_end_type;
};
std::ostream& operator<<(std::ostream& os, const udp_fallback_case& c) { return os << c.name; }

class UdpFallback : public ::testing::TestWithParam<udp_fallback_case> {};

TEST_P(UdpFallback, LinkWithoutUdpGetsTheWholeFrameOverTcp) {
  const udp_fallback_case& c = GetParam();
  sender_options options = harness::default_options();
  options.enable_tu = c.enable_tu;
  harness h(options);
  auto_receiver rx(h.pair());
  ASSERT_TRUE(rx.wait_for(joined));
  settings_snapshot udp;
  udp.udp_active = 1;
  // Stream 1 goes out once the frame's acknowledgement request was answered, and keeps only the
  // newest frame: one frame at a time makes both frames arrive. The request follows the frame
  // end on the wire, so both are awaited.
  for (int f = 1; f <= 2; ++f) {
    h.capture(kWindow, udp);
    ASSERT_TRUE(rx.wait_for([&](const auto& s) {
      return s.count(c.frame_end_type) == f && s.count(JRT_ACK) == f;
    }));
  }
  const auto s = rx.snapshot();
  EXPECT_EQ(s.count(c.pixel_type), 8);
  EXPECT_EQ(s.count(JRT_ACK), 2);
  const int32_t other_pixels = c.enable_tu ? JRT_PIXELS_COMPRESSED : JRT_TU_PIXELS;
  const int32_t other_end = c.enable_tu ? JRT_FRAME_END : JRT_TU_FRAME_END;
  EXPECT_EQ(s.count(other_pixels) + s.count(other_end), 0);
  EXPECT_EQ(stats().calls_at_quality[udp.udp_quality].load(), 8) << "at UDP quality";
}

INSTANTIATE_TEST_SUITE_P(
    FanOut, UdpFallback,
    ::testing::Values(
        udp_fallback_case{"tcp_copy_on", true, JRT_TU_PIXELS, JRT_TU_FRAME_END},
        udp_fallback_case{"tcp_copy_off", false, JRT_PIXELS_COMPRESSED, JRT_FRAME_END}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FanOut, LargestSingleWriteCutsMessagesWithoutChangingTheBytes) {
  sender_options options = harness::default_options();
  options.max_write = 7;  // splits headers too
  harness h(options);
  test_receiver rx(h.pair());
  ASSERT_TRUE(rx.join());
  ASSERT_TRUE(h.wait_live(1));
  h.capture();
  test_receiver::message m;
  ASSERT_TRUE(rx.read_until(JRT_PIXELS_COMPRESSED, m));
  std::vector<uint32_t> pixels(size_t(m.header.w * m.header.h));
  ASSERT_EQ(rle_decompress(m.payload.data(), 4, m.header.w, 0, 0, m.header.w, m.header.h,
                           m.header.length, pixels.data(), m.header.codec_param),
            1);
  EXPECT_EQ(pixels[0] & 0xFFFFFF, 1u);
  ASSERT_TRUE(rx.read_until(JRT_ACK, m));
  EXPECT_EQ(m.header.length, JRT_ACK_PAYLOAD_SIZE);
}

}  // namespace

namespace {

TEST(FanOut, SenderLoopTurnsAUdpRequestIntoTheActiveMode) {
  struct request_case {
    int32_t mode;
    int32_t active_after;
  };
  // Loopback's round trip is far below the 26 ms from which UDP pays off.
  for (const request_case c : {request_case{UDP_MODE_ON, 1}, request_case{UDP_MODE_AUTO, 0}}) {
    harness h;
    auto_receiver rx(h.pair());
    ASSERT_TRUE(rx.wait_for(joined));
    {
      std::lock_guard<Mutex> hold(h.live().lock);
      h.live().udp_mode = c.mode;
      h.live().udp_active = 1 - c.active_after;
    }
    h.capture();
    ASSERT_TRUE(rx.wait_for([](const auto& s) { return s.count(JRT_ACK) == 1; }));
    std::lock_guard<Mutex> hold(h.live().lock);
    EXPECT_EQ(h.live().udp_active, c.active_after) << "mode " << c.mode;
    EXPECT_EQ(h.live().udp_mode, UDP_MODE_OFF) << "a request is settled once";
  }
}

}  // namespace
