// The painter's handling of packets: the swap decision, geometry, decoding, acknowledgements.
// Packets are handed to Jrt_painter::handle directly; no painter thread runs.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/tests/log_capture.h"
#include "jrt/libjrt/codecs.h"
#include "jrt/libjrt/rle.h"
#include "receiver/engine/backend.h"
#include "receiver/engine/diag.h"
#include "receiver/engine/painter.h"
#include "receiver/engine/session_bound.h"
#include "receiver/engine/session_link.h"
#include "receiver/engine/tile_claims.h"
#include "receiver/tests/receiver_test_support.h"

namespace {

using receiver_test::log;

// The painter is built with no threads, so each packet is handled synchronously by handle; three
// window records serve as destinations.
struct PaintLoop : testing::Test {
  std::unique_ptr<Jrt_painter> painter =
      std::make_unique<Jrt_painter>(painter_settings{}, /*threads*/ 0);
  std::unique_ptr<wndw[]> windows = std::make_unique<wndw[]>(3);

  // Records 0 to 2 get app and local window numbers 10 to 12, the number the recording backend
  // logs, as in "configure 10"; initialised is set, so painting does not first offer them to the
  // backend.
  void SetUp() override {
    receiver_set_window_backend(&receiver_test::kRecordingBackend);
    log().clear();
    for (int i = 0; i < 3; ++i) {
      windows[size_t(i)].appWindow = uint32_t(10 + i);
      windows[size_t(i)].initialised = 1;
      windows[size_t(i)].localWindow = uint32_t(10 + i);
    }
  }
  // The painter is destroyed while the recording backend is still installed, and the codec table
  // is emptied so decoders set by one test never reach another.
  void TearDown() override {
    painter.reset();
    receiver_set_window_backend(nullptr);
    jrt_codecs = {};
  }
  wndw* win(int i) { return &windows[size_t(i)]; }

  // Builds a bare packet of a type for a record and frame; the tests hand each one to the painter
  // and never free it themselves.
  static dp* packet(int32_t type, wndw* w, int32_t frame, int32_t stream = 0) {
    dp* p = new dp;
    p->type = type;
    p->wndw = w;
    p->frame = frame;
    p->stream = stream;
    return p;
  }
  // A 1x1 pixel packet; no other pixel field is set.
  static dp* stripe(wndw* w, int32_t frame, int32_t stream = 0) {
    dp* p = packet(DP_PIXELS, w, frame, stream);
    p->u.p.w = p->u.p.h = 1;
    return p;
  }
  // A 1x1 tile of one MCU; by the table below, tiles alone never complete a frame.
  static dp* tile(wndw* w, int32_t frame) {
    dp* p = stripe(w, frame);
    p->is_tiles = 1;
    p->u.p.mcus = 1;
    return p;
  }
  // The frame end's rectangle is x 1, y 2, 30 by 40: SwapResetsTheCounts reads dirty_x and dirty_h
  // from it, and a region box 1..31 by 2..42 covers it. count is the number of stripes the frame
  // announces.
  static dp* frame_end(wndw* w, int32_t frame, int32_t count, int32_t stream = 0) {
    dp* p = packet(DP_FRAME_END, w, frame, stream);
    p->u.eof = {1, 2, 30, 40, count, 0};
    return p;
  }
  static dp* by_udp(dp* p) {
    p->from_udp = 1;
    return p;
  }
  // Handles the packet and tells whether a swap happened while it was handled.
  char step(dp* p) {
    const size_t before = log().swap_count();
    painter->handle(p);
    return log().swap_count() > before ? 'S' : '.';
  }
};

// One op of a swap-decision row: "P<w><frame>" pixels, "T<w><frame>" tile, "E<w><frame>:<n>"
// frame end with count n, "Q<w><frame>" stream-1 pixels, "F<w><frame>:<n>" stream-1 frame end,
// "U<w><frame>" a tile and "V<w><frame>:<n>" a frame end that came by UDP.
struct swap_case {
  const char* name;
  std::vector<std::string> ops;
  std::string swaps;  // per op: 'S' when it swapped a frame, '.' otherwise
};

// Lets gtest print a case by its name.
std::ostream& operator<<(std::ostream& os, const swap_case& c) { return os << c.name; }

struct SwapDecision : PaintLoop, testing::WithParamInterface<swap_case> {};

// op[1] picks the record ('A' is record 0), the number after it is the frame (stoi stops at ':'),
// and the number after ':' is the count, 0 when there is none.
TEST_P(SwapDecision, SwapsWhenTheFramesPixelsAreAllPainted) {
  std::string got;
  for (const std::string& op : GetParam().ops) {
    wndw* w = win(op[1] - 'A');
    const int frame = std::stoi(op.substr(2));
    const size_t colon = op.find(':');
    const int count = colon == std::string::npos ? 0 : std::stoi(op.substr(colon + 1));
    switch (op[0]) {
      case 'P': got += step(stripe(w, frame)); break;
      case 'T': got += step(tile(w, frame)); break;
      case 'E': got += step(frame_end(w, frame, count)); break;
      case 'Q': got += step(stripe(w, frame, 1)); break;
      case 'F': got += step(frame_end(w, frame, count, 1)); break;
      case 'U': got += step(by_udp(tile(w, frame))); break;
      case 'V': got += step(by_udp(frame_end(w, frame, count))); break;
    }
  }
  EXPECT_EQ(got, GetParam().swaps);
}

// A frame swaps once its painted stripes reach the announced count, whichever of the two arrives
// last. A stripe of a newer frame or of the other stream restarts the counts, so "PA1 QA1 PA1
// EA1:2" never swaps. A datagram can neither add to nor end a TCP frame, but UDP frames go on once
// the TCP frame is done. A later TCP frame drops a UDP frame begun before it.
INSTANTIATE_TEST_SUITE_P(
    Table, SwapDecision,
    testing::Values(
        swap_case{"end_after_all_stripes", {"PA1", "PA1", "PA1", "PA1", "EA1:4"}, "....S"},
        swap_case{"end_before_the_last_stripes", {"PA1", "PA1", "EA1:4", "PA1", "PA1"}, "....S"},
        swap_case{"count_zero_swaps_at_once", {"EA1:0"}, "S"},
        swap_case{"more_stripes_than_announced", {"PA1", "PA1", "PA1", "EA1:2"}, "...S"},
        swap_case{"newer_frame_restarts_the_counts", {"PA7", "PA7", "PA8", "PA8", "EA8:2", "EA7:4"},
                  "....S."},
        swap_case{"late_end_of_an_older_frame_waits", {"PA7", "PA8", "EA7:1", "PA7"}, "...S"},
        swap_case{"udp_frame_with_missing_tiles_never_swaps",
                  {"TA3", "TA3", "EA3:3", "TA4", "EA4:1"}, "....S"},
        swap_case{"tiles_never_swap_by_themselves", {"EA5:2", "TA5", "TA5"}, "..."},
        swap_case{"interleaved_windows_complete",
                  {"PA1", "PB1", "PA1", "PB1", "EA1:2", "EB1:2"}, "....SS"},
        swap_case{"interleaved_windows_with_early_ends",
                  {"PA1", "EA1:2", "PB4", "EB4:2", "PA1", "PB4"}, "....SS"},
        swap_case{"streams_are_frames_of_their_own", {"PA1", "EA1:1", "QA1", "FA1:1"}, ".S.S"},
        swap_case{"other_stream_between_restarts_the_counts", {"PA1", "QA1", "PA1", "EA1:2"},
                  "...."},
        // Datagrams carry no proof of their sender: one cannot cut short a TCP frame.
        swap_case{"udp_tile_of_another_frame_leaves_the_tcp_frame_whole",
                  {"PA1", "PA1", "UA9", "EA1:2"}, "...S"},
        swap_case{"udp_tile_of_the_same_frame_does_not_count_toward_it",
                  {"PA1", "UA1", "EA1:2", "PA1"}, "...S"},
        swap_case{"udp_end_cannot_end_a_tcp_frame", {"PA1", "VA1:0", "EA1:1"}, "..S"},
        swap_case{"udp_frames_go_on_once_the_tcp_frame_is_done",
                  {"PA1", "EA1:1", "UA2", "VA2:1"}, ".S.S"},
        swap_case{"tcp_frame_restarts_a_udp_frame", {"UA2", "PA3", "EA3:1", "VA2:1"}, "..S."}));

// After a swap, the painted count is back to 0 and the expected count is -1 until the next frame
// end. buffer_index has moved to 1, and the dirty rectangle is the frame end's.
TEST_F(PaintLoop, SwapResetsTheCountsAndFlipsTheBuffer) {
  step(stripe(win(0), 1));
  EXPECT_EQ(step(frame_end(win(0), 1, 1)), 'S');
  EXPECT_EQ(win(0)->patches_painted, 0);
  EXPECT_EQ(win(0)->patches_expected, -1);
  EXPECT_EQ(win(0)->buffer_index, 1);
  EXPECT_EQ(win(0)->dirty_x, 1);
  EXPECT_EQ(win(0)->dirty_h, 40);
}

// A frame end with no record is handled without a swap.
TEST_F(PaintLoop, FrameEndWithoutARecordDoesNothing) {
  EXPECT_EQ(step(frame_end(nullptr, 1, 0)), '.');
}

// Once DP_QUIT is handled, no swap reaches the backend, even for a count-0 end that would
// otherwise swap at once; the record still flips its buffer.
TEST_F(PaintLoop, AfterQuitNothingIsSwappedAnyMore) {
  step(packet(DP_QUIT, nullptr, 0));
  EXPECT_TRUE(painter->quitting());
  EXPECT_EQ(step(frame_end(win(0), 1, 0)), '.');
  EXPECT_EQ(win(0)->buffer_index, 1) << "the frame still ends";
}

// Reconfiguring follows only a change of size: the same 640x480 logs nothing, while 800x600 logs a
// release and then a configure.
TEST_F(PaintLoop, GeometryReconfiguresOnlyWhenTheSizeChanges) {
  wndw* w = win(0);
  w->width = 640;
  w->height = 480;
  dp* same = packet(DP_GEOMETRY, w, 0);
  same->u.geom = {5, 5, 640, 480};
  painter->handle(same);
  EXPECT_TRUE(log().snapshot().empty());

  dp* bigger = packet(DP_GEOMETRY, w, 0);
  bigger->u.geom = {5, 5, 800, 600};
  painter->handle(bigger);
  EXPECT_EQ(log().snapshot(), (std::vector<std::string>{"release 10", "configure 10 800x600"}));

  log().clear();
  w->localWindow = 999;  // drawn into another window: the backend hears of every change
  dp* size = packet(DP_SIZE, w, 0);
  size->u.geom = {0, 0, 320, 200};
  painter->handle(size);
  // DP_SIZE updates width and height, and the backend logs the resize under the app window's
  // number 10, not the local 999.
  EXPECT_EQ(log().snapshot(), (std::vector<std::string>{"resize 10"}));
  EXPECT_EQ(w->width, 320);
  EXPECT_EQ(w->height, 200);
}

// initialise_failures_left = 1 makes the first backend initialise fail, so the record stays
// uninitialised. The next stripe offers it again and it succeeds. The third stripe calls no
// initialise, so the log holds exactly the two attempts.
TEST_F(PaintLoop, RecordWithoutDestinationIsOfferedToTheBackendAgainWithItsPackets) {
  wndw* w = win(0);
  w->initialised = 0;
  log().initialise_failures_left = 1;
  painter->handle(packet(DP_NEW_WINDOW, w, 0));
  EXPECT_EQ(w->initialised, 0);
  painter->handle(stripe(w, 1));
  EXPECT_EQ(w->initialised, 1);
  painter->handle(stripe(w, 1));
  EXPECT_EQ(log().snapshot(), (std::vector<std::string>{"init 10 failed", "init 10"}));
}

TEST_F(PaintLoop, VisibleRegionReplacesThePreviousOne) {
  for (int16_t left : {1, 2}) {
    dp* p = packet(DP_VISIBLE_REGION, win(0), 0);
    // region_box fields read left, right, top, bottom (the box 1, 31, 2, 42 below is the frame
    // end's rectangle), so the second packet's box has left 2.
    p->u.vble.reg = new region_record{{region_box{left, 10, 0, 10}}};
    painter->handle(p);
  }
  ASSERT_NE(win(0)->visible_region, nullptr);
  EXPECT_EQ(win(0)->visible_region->boxes.at(0).left, 2);
}

// A window that shows nothing (a region of no boxes, sent with the number of the window's next
// frame) is told to the backend at once; a late copy of an older frame swaps with that region
// (so it shows nothing), and the window's next frame shows it whole again.
TEST_F(PaintLoop, AWindowThatShowsNothingHoldsOlderFramesBackUntilItsNextFrame) {
  wndw* w = win(0);
  painter->handle(stripe(w, 1));
  painter->handle(frame_end(w, 1, 1));
  dp* hidden = packet(DP_VISIBLE_REGION, w, 3);
  // An empty box list whose second field names frame 3, the window's next frame.
  hidden->u.vble.reg = new region_record{{}, 3};
  painter->handle(hidden);
  EXPECT_EQ(log().snapshot().back(), "region 10 0 boxes");
  painter->handle(stripe(w, 2, /*stream*/ 1));  // frame 2's TCP copy, sent before it
  painter->handle(frame_end(w, 2, 1, 1));
  painter->handle(stripe(w, 3));
  painter->handle(frame_end(w, 3, 1));
  std::vector<std::pair<int32_t, int32_t>> swaps;  // frame, region boxes
  // Frames 1 and 3 are recorded with -1 region boxes and frame 2 with the empty region's 0;
  // afterwards the record holds no region.
  for (const auto& s : log().swaps) swaps.emplace_back(s.frame, s.region_boxes);
  EXPECT_EQ(swaps, (std::vector<std::pair<int32_t, int32_t>>{{1, -1}, {2, 0}, {3, -1}}));
  EXPECT_EQ(w->visible_region, nullptr);
}

// When it shows again, the sender follows the word with a region of the window's whole client
// rectangle (for viewers that keep a region until another replaces it): here it ends with the
// frame it covers, so later frames draw wherever the window goes.
TEST_F(PaintLoop, AWindowShownAgainDrawsWholeFromItsNextFrameOn) {
  wndw* w = win(0);
  painter->handle(stripe(w, 1));
  painter->handle(frame_end(w, 1, 1));
  dp* hidden = packet(DP_VISIBLE_REGION, w, 2);
  hidden->u.vble.reg = new region_record{{}, 2};
  painter->handle(hidden);
  dp* shown = packet(DP_VISIBLE_REGION, w, 2);
  shown->u.vble.reg = new region_record{{region_box{1, 31, 2, 42}}, 2};  // frame_end's rectangle
  // The shown-again region follows the hidden one for the same frame 2 and also reaches the
  // backend at once.
  painter->handle(shown);
  EXPECT_EQ(log().snapshot().back(), "region 10 1 boxes");
  painter->handle(stripe(w, 2));
  painter->handle(frame_end(w, 2, 1));
  painter->handle(stripe(w, 3));
  painter->handle(frame_end(w, 3, 1));
  std::vector<std::pair<int32_t, int32_t>> swaps;  // frame, region boxes
  for (const auto& s : log().swaps) swaps.emplace_back(s.frame, s.region_boxes);
  EXPECT_EQ(swaps, (std::vector<std::pair<int32_t, int32_t>>{{1, -1}, {2, -1}, {3, -1}}));
  EXPECT_EQ(w->visible_region, nullptr);
}

// ---- Decoding ---------------------------------------------------------------------------------

dp* compressed_stripe(wndw* w, int32_t frame, const std::vector<uint8_t>& raw, int width,
                      int height) {
  void* out;
  jrt_free_fn out_free;
  int size = 0, word = 0;
  // The codec's output is copied into a malloc buffer that the packet frees with rthd_free; the
  // codec's own buffer goes back through out_free.
  EXPECT_EQ(rle_compress(raw.data(), 4, width, height, &out, &out_free, &size, &word, nullptr), 1);
  void* payload = malloc(size_t(size));
  memcpy(payload, out, size_t(size));
  out_free(out);
  dp* p = PaintLoop::packet(DP_PIXELS, w, frame);
  // Pixel fields are codec word, coded size, x 3, y 4, width, height, payload, MCU count 0 and its
  // free function; the test reads x 3 and y 4 back from the painted patch.
  p->u.p = {word, size, 3, 4, width, height, payload, 0, rthd_free};
  return p;
}

TEST_F(PaintLoop, CompressedStripeIsDecodedAndPaintedPixelExact) {
  jrt_codecs.DecompressPatch = rle_decompress;
  const auto raw = receiver_test::stripe_pixels(37, 5, 9);
  step(compressed_stripe(win(0), 1, raw, 37, 5));
  ASSERT_EQ(step(frame_end(win(0), 1, 1)), 'S');
  ASSERT_EQ(log().swaps.size(), 1u);
  const auto& painted = log().swaps[0].patches.at(0);
  EXPECT_EQ(painted.x, 3);
  EXPECT_EQ(painted.y, 4);
  // The painted bytes equal the raw pixels byte for byte.
  EXPECT_EQ(painted.pixels, raw);
}

// A codec that writes every byte of its destination (as the patch codec does), with 0xEE.
int filling_decoder(const void*, int bpp, int, int, int, int row_width, int height, int, void* out,
                    int) {
  // Writes bpp x row_width x height bytes, so a reused buffer ends up wholly 0xEE.
  std::memset(out, 0xEE, size_t(bpp) * size_t(row_width) * size_t(height));
  return 1;
}

// Decoded stripes come from reused buffers, bigger, smaller and bigger again: whatever an earlier
// stripe left there never shows through, not even in the byte the run-length codec does not carry.
TEST(DecodedStripes, ReusedBuffersShowOnlyTheNewStripe) {
  // The sizes shrink and grow so a later decode can be handed a larger buffer left over from an
  // earlier one, including 301 wide right after 300.
  const std::pair<int, int> sizes[] = {{300, 40}, {37, 5}, {300, 40}, {301, 40}, {64, 64}};
  for (const auto& [w, h] : sizes) {
    const int32_t bpp = 4;
    void* out = nullptr;
    jrt_free_fn out_free = nullptr;
    jrt_codecs.DecompressPatch = filling_decoder;
    const uint8_t junk = 0;
    // The filler's decode leaves a pool buffer full of 0xEE; the run-length decode that follows
    // must overwrite every byte of whatever buffer it gets.
    ASSERT_EQ(decompress_patch(&junk, bpp, w, 0, 0, h, 1, &out, &out_free, 1), 1);
    out_free(out);  // back to the pool, full of 0xEE

    const auto raw = receiver_test::stripe_pixels(w, h, uint32_t(w));
    void* coded;
    jrt_free_fn coded_free;
    int size = 0, word = 0;
    ASSERT_EQ(rle_compress(raw.data(), bpp, w, h, &coded, &coded_free, &size, &word, nullptr), 1);
    jrt_codecs.DecompressPatch = rle_decompress;
    ASSERT_EQ(decompress_patch(coded, bpp, w, 0, 0, h, size, &out, &out_free, word), 1);
    coded_free(coded);
    const auto* px = static_cast<const uint8_t*>(out);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), px)) << w << "x" << h;
    out_free(out);
  }
  // After the loop, the stripe pool holds no more than 8 idle buffers and 64 MiB.
  EXPECT_LE(receiver_stripe_pool().idle(), 8u);
  EXPECT_LE(receiver_stripe_pool().idle_bytes(), size_t(64) << 20);
  jrt_codecs = {};
}

// Several painter threads decode stripes of many windows at once (one frame each: the threads
// may take two packets of one window together), payloads and decoded stripes going through the
// shared pools (TSan watches them); every stripe arrives exact.
TEST(DecodedStripes, SeveralPainterThreadsShareThePools) {
  receiver_set_window_backend(&receiver_test::kRecordingBackend);
  log().clear();
  jrt_codecs.DecompressPatch = rle_decompress;
  // 40 windows of one 96x8 frame each; each window's pixels are seeded with f * 7 + i, so every
  // swap can be checked against its own window.
  constexpr int kWindows = 40, kFrames = 1, kW = 96, kH = 8;
  auto windows = std::make_unique<wndw[]>(kWindows);
  {
    Jrt_painter painter(painter_settings{}, 3);
    for (int f = 1; f <= kFrames; ++f) {
      for (int i = 0; i < kWindows; ++i) {
        wndw* w = &windows[size_t(i)];
        w->appWindow = w->localWindow = uint32_t(20 + i);
        w->initialised = 1;
        const auto raw = receiver_test::stripe_pixels(kW, kH, uint32_t(f * 7 + i));
        void* coded;
        jrt_free_fn coded_free;
        int size = 0, word = 0;
        ASSERT_EQ(rle_compress(raw.data(), 4, kW, kH, &coded, &coded_free, &size, &word, nullptr),
                  1);
        // The payload comes from the shared payload pool and is given back with
        // buffer_pool::release, so the threads exercise both pools.
        void* payload = receiver_payload_pool().take(size_t(size));
        std::memcpy(payload, coded, size_t(size));
        coded_free(coded);
        painter.pixels_packet(w, f, word, 0, 0, kW, kH, payload, size, 0,
                              zyk::buffer_pool::release);
        painter.frame_end_packet(w, f, 1, 0, 0, kW, kH, 0);
      }
    }
    // Waits until all 40 swaps are logged; the painter goes out of scope before the swaps are
    // checked.
    ASSERT_TRUE(log().wait_for([&] { return log().swaps.size() == size_t(kWindows * kFrames); }));
  }
  for (const auto& s : log().swaps) {
    ASSERT_EQ(s.patches.size(), 1u);
    // The window number minus 20 recovers i, which together with the frame rebuilds the expected
    // pixels.
    const int i = int(s.window) - 20;
    EXPECT_EQ(s.patches[0].pixels, receiver_test::stripe_pixels(kW, kH, uint32_t(s.frame * 7 + i)))
        << "window " << s.window << " frame " << s.frame;
  }
  EXPECT_LE(receiver_payload_pool().idle(), 8u);
  EXPECT_LE(receiver_stripe_pool().idle(), 8u);
  receiver_set_window_backend(nullptr);
  jrt_codecs = {};
}

TEST_F(PaintLoop, StripeThatFailsToDecodeIsDroppedCountedAndTheFrameStillEnds) {
  jrt_codecs.DecompressPatch = rle_decompress;
  dp* bad = packet(DP_PIXELS, win(0), 1);
  // Six bytes claiming 64x64: a payload the run-length decoder refuses.
  bad->u.p = {1, 6, 0, 0, 64, 64, malloc(6), 0, rthd_free};  // 6 bytes: not whole runs
  zyk::test::log_capture capture;
  const int64_t undecodable = receiver_refusals().undecodable.load();
  EXPECT_EQ(step(bad), '.');
  const std::string said = capture.text();
  EXPECT_NE(said.find("HBQ: compression decoder returns error"), std::string::npos) << said;
  EXPECT_EQ(painter->decode_failures(), 1);
  // Counted for the process before the frame ends: a tool ending now still knows of it.
  EXPECT_EQ(receiver_refusals().undecodable.load() - undecodable, 1);
  EXPECT_EQ(step(frame_end(win(0), 1, 1)), 'S');
  // The frame still swaps at its count of 1, with no patch in it.
  EXPECT_TRUE(log().swaps.at(0).patches.empty());
}

// The decoder's output counts in the session's bound while the stripe is decoded: a stripe
// whose output does not fit is dropped before anything is allocated (counted; its frame still
// ends), and one that fits leaves nothing counted once painted.
TEST_F(PaintLoop, DecodeOutputCountsInTheSessionBound) {
  jrt_codecs.DecompressPatch = rle_decompress;
  std::unique_ptr<window_table> table(window_table_create());
  wndw* w = &table->records[0];
  w->appWindow = 0x66;
  w->initialised = 1;
  constexpr int32_t kSide = 1024;  // 4 MiB decoded from 16 KiB of runs
  const auto runs = [] {
    // kSide * 4 runs of 4 bytes each make 16 KiB, the coded length given below as kSide * 16.
    auto* p = static_cast<uint8_t*>(malloc(size_t(kSide) * 4 * 4));
    for (size_t i = 0; i < size_t(kSide) * 4; ++i) {
      p[4 * i] = 1, p[4 * i + 1] = 2, p[4 * i + 2] = 3, p[4 * i + 3] = 255;
    }
    return p;
  };
  const auto coded = [&](int32_t frame) {
    dp* p = packet(DP_PIXELS, w, frame);
    p->u.p = {1, kSide * 16, 0, 0, kSide, kSide, runs(), 0, rthd_free};
    return p;
  };
  // With 1 MiB left under the bound, the 4 MiB output cannot fit and the stripe is dropped before
  // decoding; with 8 MiB left, as set below, it fits.
  table->window_bytes = kSessionHeldBytes - (1 << 20);  // a canvas takes all but 1 MiB
  const int64_t dropped = receiver_refusals().packets_over_bound.load();
  zyk::test::log_capture capture;
  step(coded(1));
  const std::string said = capture.text();
  EXPECT_EQ(receiver_refusals().packets_over_bound.load(), dropped + 1);
  EXPECT_EQ(painter->decode_failures(), 0) << "not decoded at all";
  EXPECT_NE(said.find("stripe to decode is dropped"), std::string::npos) << said;
  EXPECT_EQ(step(frame_end(w, 1, 1)), 'S');
  EXPECT_TRUE(log().swaps.at(0).patches.empty());

  table->window_bytes = kSessionHeldBytes - (8 << 20);
  step(coded(2));
  EXPECT_EQ(step(frame_end(w, 2, 1)), 'S');
  EXPECT_EQ(log().swaps.at(1).patches.size(), 1u);
  // Once the stripe is painted, nothing is left counted in decode_bytes, and the peak never passed
  // the bound.
  EXPECT_EQ(table->decode_bytes.load(), 0);
  EXPECT_LE(table->held_peak.load(), kSessionHeldBytes);
}

// What the heap takes for an allocation, as the bound counts it.
TEST(SessionBound, HeapBytesAreWholeChunksOrPages) {
  struct row {
    int64_t n, bytes;
  };
  // The small rows fit n + 8 rounded up to a multiple of 16, at least 32: 25 + 8 = 33 gives 48,
  // and 1000 + 8 gives 1008. The two large rows add 4096 to n.
  for (const row& r : {row{0, 0}, row{1, 32}, row{24, 32}, row{25, 48}, row{1000, 1008},
                       row{128 * 1024, 128 * 1024 + 4096}, row{1 << 30, (1 << 30) + 4096}}) {
    EXPECT_EQ(heap_bytes(r.n), r.bytes) << r.n;
  }
  zyk::buffer_pool pool(1, 1 << 20);
  void* pooled = pool.take(1000);
  // A 1000-byte take from the pool is counted by the bound as heap_bytes(1016).
  EXPECT_EQ(pixel_buffer_bytes(pooled, zyk::buffer_pool::release, 10), heap_bytes(1016))
      << "a pool's buffer counts its capacity and header, not what it was asked to hold";
  zyk::buffer_pool::release(pooled);
}

TEST(StripeClaims, ARunLengthStripeClaimsNoMoreThanItsRunsCover) {
  struct row {
    int32_t w, h, length;
    bool ok;
  };
  // 40 bytes may cover 256x10 but 39 may not; 1920x64 fits in 1920 bytes, an empty payload covers
  // nothing, and 8000x8000 is far beyond 40 bytes.
  for (const row& r : {row{8000, 8000, 40, false}, row{256, 10, 40, true}, row{256, 10, 39, false},
                       row{16, 16, 0, false}, row{1920, 64, 1920, true}}) {
    EXPECT_EQ(run_length_claim_ok(r.w, r.h, r.length), r.ok) << r.w << "x" << r.h << " in "
                                                             << r.length;
  }
}

TEST_F(PaintLoop, StripeTooLargeToDecodeIsRefusedBeforeAnyAllocation) {
  jrt_codecs.DecompressPatch = rle_decompress;
  dp* huge = packet(DP_PIXELS, win(0), 1);
  // A 16384x16384 claim from 4 bytes counts as a decode failure; the log capture only keeps its
  // message out of the output.
  huge->u.p = {1, 4, 0, 0, 16384, 16384, calloc(1, 4), 0, rthd_free};
  {
    zyk::test::log_capture quiet;
    step(huge);
  }
  EXPECT_EQ(painter->decode_failures(), 1);
}

// A tile decoder that records its arguments and fills the tile with its MCU count.
struct tile_call {
  int bpp, pixel_count, length, mcus, x_offset, row_width;
};
std::vector<tile_call>& tile_calls() {
  static std::vector<tile_call> calls;
  return calls;
}
// Records each call and writes only the first pixel, filled with the low byte of the MCU count.
int fake_tiles_decoder(const void*, int bpp, int pixel_count, int length, int mcus, int x_offset,
                       int row_width, void* out) {
  tile_calls().push_back({bpp, pixel_count, length, mcus, x_offset, row_width});
  memset(out, mcus & 0xFF, size_t(bpp));
  return 1;
}

TEST_F(PaintLoop, UdpTileDecodesWithTheGeometryOfItsOwnFrame) {
  jrt_codecs.DecompressTilesPatch = fake_tiles_decoder;
  tile_calls().clear();
  wndw* w = win(0);
  dp* p = packet(DP_PIXELS, w, 3);
  p->is_tiles = 1;
  // The patch is at x 48, y 16, 40 by 20, with MCU count 4; the tile geometry gives window column
  // 16, 200 wide, and MCUs 16 by 8.
  p->u.p = {1, 100, 48, 16, 40, 20, malloc(100), 4, jpeglet_free};
  p->tile = {16, 200, 16, 8};
  // The window has moved on to a frame of another geometry since the tile was queued.
  w->win_x = 0;
  // The record's own geometry is made different, so the test shows that the packet's geometry is
  // the one used.
  w->win_w = 999;
  w->mcu_width = w->mcu_height = 8;
  step(p);
  ASSERT_EQ(tile_calls().size(), 1u);
  const tile_call& c = tile_calls()[0];
  // The decoder gets 36 rows (20 plus two 8-row MCUs) of 216 pixels (16 + 200), an x offset of 48
  // - 16 = 32, and rows 200 wide.
  EXPECT_EQ(c.pixel_count, (20 + 2 * 8) * (16 + 200));
  EXPECT_EQ(c.x_offset, 48 - 16);
  EXPECT_EQ(c.row_width, 200);
  EXPECT_EQ(c.mcus, 4);
  const auto& painted = log().pending.at(0);
  EXPECT_EQ(painted.mcus, 4);
  ASSERT_TRUE(painted.has_tile);
  EXPECT_EQ(painted.tile.win_x, 16);
  EXPECT_EQ(painted.tile.win_w, 200);
  EXPECT_EQ(painted.tile.mcu_height, 8);
}

TEST_F(PaintLoop, TileOverTcpDecodesWholeAsOneBand) {
  jrt_codecs.DecompressTilesPatch = fake_tiles_decoder;
  tile_calls().clear();
  dp* p = packet(DP_PIXELS, win(0), 3);
  p->is_tiles = 1;
  // MCU count -1 marks a tile that came over TCP.
  p->u.p = {1, 100, 48, 16, 40, 20, malloc(100), -1, rthd_free};
  step(p);
  ASSERT_EQ(tile_calls().size(), 1u);
  EXPECT_EQ(tile_calls()[0].x_offset, 0);
  EXPECT_EQ(tile_calls()[0].row_width, 40);
  EXPECT_EQ(tile_calls()[0].mcus, 0) << "MCU count 0: the whole tile";
  const auto& painted = log().pending.at(0);
  EXPECT_EQ(painted.mcus, -1);
  // Over TCP, the tile's geometry is the patch itself: column 48, 40 wide, one 40 by 20 MCU.
  EXPECT_EQ(painted.tile.win_x, 48);
  EXPECT_EQ(painted.tile.win_w, 40);
  EXPECT_EQ(painted.tile.mcu_width, 40);
  EXPECT_EQ(painted.tile.mcu_height, 20);
}

// Stripes and tiles reach the backend by one path; each painted one is counted by its road.
TEST_F(PaintLoop, PaintedStripesAndTilesAreCountedByTheRoadTheyCameBy) {
  jrt_codecs.DecompressTilesPatch = fake_tiles_decoder;
  struct road {
    const char* name;
    bool tile;
    int32_t codec_param, mcus;
    bool with_pixels;
    int64_t stripes, tiles;  // what the counters gain
  };
  // Only a TCP stripe with pixels and a datagram tile raise the counters. A tile by TCP is painted
  // without counting in either, and a stripe without pixels reaches no backend.
  const road roads[] = {{"stripe", false, 0, 0, true, 1, 0},
                        {"stripe without pixels", false, 0, 0, false, 0, 0},
                        {"tile by datagram", true, 1, 4, true, 0, 1},
                        {"tile by TCP", true, 1, -1, true, 0, 0}};
  for (const road& r : roads) {
    SCOPED_TRACE(r.name);
    dp* p = packet(DP_PIXELS, win(0), 3);
    p->is_tiles = r.tile ? 1 : 0;
    p->u.p = {r.codec_param, 100,      16, 0, 40, 20, r.with_pixels ? malloc(4 * 40 * 20) : nullptr,
              r.mcus,        rthd_free};
    p->tile = {16, 200, 16, 8};
    const receiver_traffic_snapshot before = receiver_traffic_now();
    step(p);
    const receiver_traffic_snapshot after = receiver_traffic_now();
    EXPECT_EQ(after.tcp_stripes_painted - before.tcp_stripes_painted, r.stripes);
    EXPECT_EQ(after.udp_tiles_painted - before.udp_tiles_painted, r.tiles);
    EXPECT_EQ(log().pending.size(), r.with_pixels ? 1u : 0u);
    log().pending.clear();
  }
}

TEST_F(PaintLoop, TileWithImpossibleGeometryIsDroppedAndCounted) {
  jrt_codecs.DecompressTilesPatch = fake_tiles_decoder;
  tile_calls().clear();
  // The four geometries are zero window width, zero MCU width, a patch left of its window column,
  // and a 16384-wide window with a 16384-row patch. Each is refused before the decoder is called.
  for (tile_geometry g : {tile_geometry{0, 0, 16, 16}, tile_geometry{0, 64, 0, 8},
                          tile_geometry{100, 64, 16, 16}, tile_geometry{0, 16384, 16, 16}}) {
    dp* p = packet(DP_PIXELS, win(0), 3);
    p->is_tiles = 1;
    p->u.p = {1, 100, 0, 0, 16, g.win_w == 16384 ? 16384 : 16, malloc(100), 1, jpeglet_free};
    p->tile = g;
    zyk::test::log_capture quiet;
    step(p);
  }
  EXPECT_TRUE(tile_calls().empty());
  EXPECT_EQ(painter->decode_failures(), 4);
}

// A tile may claim no more than its window's geometry and its own bytes allow: a 40-byte message
// claiming 8000 x 8000 once made the painter clear 257 MB before the decoder refused it.
TEST_F(PaintLoop, TileClaimsBeyondItsWindowOrItsBytesAreRefusedBeforeAnyBuffer) {
  jrt_codecs.DecompressTilesPatch = fake_tiles_decoder;
  struct claim_case {
    const char* name;
    int32_t x, w, h, mcus, length;
    tile_geometry g;
    bool decoded;
  };
  // An 8192-wide window with 16 by 16 MCUs, used by the datagram cases.
  const tile_geometry wide{0, 8192, 16, 16};
  const std::vector<claim_case> cases = {
      {"tcp: 40 bytes claiming 8000x8000", 0, 8000, 8000, -1, 40, {}, false},
      {"tcp: 40 bytes for 64x160 (160 blocks)", 0, 64, 160, -1, 40, {}, true},
      {"tcp: 40 bytes for 64x168 (168 blocks)", 0, 64, 168, -1, 40, {}, false},
      {"udp: 8192x8192 in an 8192-wide window", 0, 8192, 8192, 4, 1200, wide, false},
      {"udp: 4 MCUs reach one row, 3 rows tall", 0, 64, 48, 4, 1200, wide, true},
      {"udp: 4 MCUs cannot be 4 rows tall", 0, 64, 64, 4, 1200, wide, false},
      {"udp: more MCUs than the bytes code", 0, 64, 16, 41, 10, wide, false},
      {"udp: a column outside the window", 8192, 16, 16, 1, 100, wide, false},
  };
  for (const claim_case& c : cases) {
    SCOPED_TRACE(c.name);
    tile_calls().clear();
    const int64_t refused = receiver_refusals().tile_claims.load();
    dp* p = packet(DP_PIXELS, win(0), 3);
    p->is_tiles = 1;
    p->u.p = {1, c.length, c.x, 0, c.w, c.h, calloc(size_t(c.length), 1), c.mcus, jpeglet_free};
    p->tile = c.g;
    {
      zyk::test::log_capture quiet;
      step(p);
    }
    EXPECT_EQ(tile_calls().size(), c.decoded ? 1u : 0u);
    // Each refused claim adds exactly one to the tile_claims counter; each accepted one reaches
    // the decoder once.
    EXPECT_EQ(receiver_refusals().tile_claims.load() - refused, c.decoded ? 0 : 1);
  }
  // A jpeglet whose own header claims more than its frame's rows.
  tile_calls().clear();
  // The header is written at the start of a zeroed 100-byte payload for a 64x16 tile in the wide
  // window.
  auto* bytes = static_cast<uint8_t*>(calloc(100, 1));
  const uint8_t header[] = {0xFF, 0xDE, 0, 50, 0xFF, 0xFF, 0xFF, 0xFF};
  memcpy(bytes, header, sizeof header);
  dp* p = packet(DP_PIXELS, win(0), 4);
  p->is_tiles = 1;
  p->u.p = {1, 100, 0, 0, 64, 16, bytes, 4, jpeglet_free};
  p->tile = wide;
  {
    zyk::test::log_capture quiet;
    step(p);
  }
  EXPECT_TRUE(tile_calls().empty());
}

// ---- Acknowledgements -------------------------------------------------------------------------

struct Acknowledge : PaintLoop {
  receiver_test::socket_pair link;
  // The session sends on fd[0]; read_ack reads what arrives on fd[1].
  session_ref session = std::make_shared<session_link>(link.fd[0]);

  dp* ack(wndw* w, int32_t frame) {
    dp* p = packet(DP_ACK, w, frame);
    p->u.ack.socket = link.fd[0];
    // With no record, the ack names window 77.
    p->u.ack.window = w ? w->appWindow : 77;
    p->session = session;
    return p;
  }
  std::vector<uint8_t> read_ack() {
    std::vector<uint8_t> b(1500);
    size_t got = 0;
    while (got < b.size()) {
      // Non-blocking reads stop at the first empty or failed read, so an ack that was never sent
      // gives an empty vector.
      const ssize_t r = recv(link.fd[1], b.data() + got, b.size() - got, MSG_DONTWAIT);
      if (r <= 0) break;
      got += size_t(r);
    }
    b.resize(got);
    return b;
  }
};

TEST_F(Acknowledge, AckMessageBytes) {
  wndw* w = win(0);
  w->mcus_remaining = 0x1234;
  w->percent = 357;
  painter->handle(ack(w, -5));
  const std::vector<uint8_t> first = read_ack();
  ASSERT_EQ(first.size(), 1500u);
  // The sequence number is read little-endian from bytes 16 to 19 and copied into the expected
  // bytes, since the test does not fix its value.
  const uint32_t seq = uint32_t(first[16] | first[17] << 8 | first[18] << 16 | first[19] << 24);
  const int fd = link.fd[0];
  std::vector<uint8_t> expected(1500, 0);
  const uint8_t head[20] = {0x0B, 0,    0x34, 0x65, 0xC8, 0x05, 0, 0, uint8_t(fd), uint8_t(fd >> 8),
                            0,    0,    0xFB, 0xFF, 0xFF, 0xFF, uint8_t(seq), uint8_t(seq >> 8), 0, 0};
  std::copy(head, head + 20, expected.begin());
  EXPECT_EQ(first, expected);
  EXPECT_LT(seq, 65536u);

  painter->handle(ack(nullptr, 9));
  const std::vector<uint8_t> second = read_ack();
  ASSERT_EQ(second.size(), 1500u);
  EXPECT_EQ(second[2], 0) << "no record: nothing missing";
  EXPECT_EQ(second[3], 100);
  EXPECT_EQ(second[12], 9);
  // The next ack's sequence number is one more, modulo 65536.
  EXPECT_EQ(uint32_t(second[16] | second[17] << 8), (seq + 1) & 0xFFFF);
}

TEST_F(Acknowledge, NothingIsSentForASessionThatEnded) {
  // Ending the session stops the ack from being written.
  session->end();
  painter->handle(ack(win(0), 1));
  EXPECT_TRUE(read_ack().empty());
}

TEST_F(Acknowledge, ShortSendIsReportedAndNotCounted) {
  // Closing the peer makes the send fail; the painter logs exactly one line.
  link.close_peer();
  zyk::test::log_capture capture;
  painter->handle(ack(win(0), 1));
  EXPECT_EQ(capture.text(), "problem writing ACK\n");
}

}  // namespace
