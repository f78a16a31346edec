// The tile codec's real express packets through the receiver's parser: every tile that
// CompressTilesPatch hands out must decode with jrt_decode, pass jrt_check against its own
// datagram length, and carry the fields the receiver relies on (frame marking, MCU run,
// geometry, quality, sizes), byte for byte where the record's table places them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <vector>

#include "jrt/libjrt/wire.h"
#include "tiles/library/codec_params.h"
#include "tiles/library/tile_queue.h"
#include "tiles/zyk_tiles.h"

namespace {

struct Stripe {
  int x, y, w, h;  // on the sender's screen
  int32_t sampling;
  int quality;
  bool frame_last;  // the frame's last stripe: its final tile carries the negative frame
  bool show_partial;
  bool noise;  // noise makes many tiles; a gradient few
  friend std::ostream& operator<<(std::ostream& o, const Stripe& s) {
    return o << s.w << "x" << s.h << "@" << s.x << "," << s.y << " s" << s.sampling << " q"
             << s.quality << (s.frame_last ? " last" : "") << (s.noise ? " noise" : " gradient");
  }
};

constexpr int32_t kWindow = 0x2A00007;
constexpr int32_t kFrame = 41;
constexpr uint16_t kWin[4] = {12, 34, 1280, 1024};  // client x, y, w, h

int mcu_width(int32_t s) { return s == JRT_SAMPLING_444 ? 8 : 16; }
int mcu_height(int32_t s) { return s == JRT_SAMPLING_420 ? 16 : 8; }
uint8_t mcu_size(int32_t s) {
  return s == JRT_SAMPLING_444 ? JRT_MCU_SIZE_444
         : s == JRT_SAMPLING_420 ? JRT_MCU_SIZE_420 : JRT_MCU_SIZE_422;
}

std::vector<uint8_t> pixels(const Stripe& s) {
  std::vector<uint8_t> px(size_t(s.w) * s.h * 4);
  uint32_t r = 0x12345678;
  for (size_t i = 0; i < px.size(); ++i) {
    r ^= r << 13, r ^= r >> 17, r ^= r << 5;
    px[i] = s.noise ? uint8_t(r) : uint8_t((i / 4) % size_t(s.w) + (i % 4) * 40);
  }
  return px;
}

std::vector<std::vector<uint8_t>> g_tiles;  // the emit callback has no user pointer
void collect(unsigned char* tile, int32_t length) { g_tiles.emplace_back(tile, tile + length); }

// The template as the sender fills it before a stripe.
jrt_tile_hdr stripe_template(const Stripe& s) {
  jrt_tile_hdr t;
  t.mcu_size = mcu_size(s.sampling);
  t.flags = s.show_partial ? JRT_TILE_SHOW_PARTIAL : 0;
  t.window = kWindow;
  t.frame = s.frame_last ? -kFrame : kFrame;
  t.x = uint16_t(s.x), t.y = uint16_t(s.y), t.w = uint16_t(s.w), t.h = uint16_t(s.h);
  t.win_x = kWin[0], t.win_y = kWin[1], t.win_w = kWin[2], t.win_h = kWin[3];
  return t;
}

struct Rect {
  int x, y, w, h;
};

// The rectangle a run of MCUs [first, first + n) of the stripe reports. The buffer's MCU row 0 is
// the stripe's bottom band on screen; y is the screen top of the run's first row, h the screen
// rows from the top of its last row down to the bottom of its first; w is the stripe's width once
// the run wraps into another row or is a single MCU, else its columns clipped to the stripe.
Rect run_rect(const Stripe& s, int first, int n) {
  const int mw = mcu_width(s.sampling), mh = mcu_height(s.sampling);
  const int across = (s.w + mw - 1) / mw;
  auto top = [&](int row) { return std::max(s.y + s.h - (row + 1) * mh, s.y); };
  auto bottom = [&](int row) { return std::max(s.y + s.h - row * mh, s.y); };
  const int r0 = first / across, r1 = (first + n - 1) / across;
  const int x0 = s.x + first % across * mw, x1 = s.x + (first + n - 1) % across * mw;
  const int w = r0 == r1 && x0 < x1 ? std::min(s.x + s.w, x1 + mw) - x0 : s.w;
  return {x0, top(r0), w, bottom(r0) - top(r1)};
}

// The 32 head bytes the record's table gives these values.
std::vector<uint8_t> golden_head(const jrt_tile_hdr& v) {
  std::vector<uint8_t> g(32, 0);
  auto le = [&](size_t at, uint32_t x, int width) {
    for (int i = 0; i < width; ++i) g[at + i] = uint8_t(x >> (8 * i));
  };
  le(0, v.type, 1), le(1, v.mcu_size, 1), le(2, v.hdr_len, 1), le(3, v.flags, 1);
  le(4, v.len, 2), le(6, v.mcus, 2), le(8, uint32_t(v.window), 4), le(12, uint32_t(v.frame), 4);
  const uint16_t tail[8] = {v.x, v.y, v.w, v.h, v.win_x, v.win_y, v.win_w, v.win_h};
  for (int i = 0; i < 8; ++i) le(16 + 2 * i, tail[i], 2);
  return g;
}

int be16(const std::vector<uint8_t>& t, size_t at) { return t[at] << 8 | t[at + 1]; }

class ExpressPacket : public ::testing::TestWithParam<Stripe> {};

TEST_P(ExpressPacket, CodecTilesParseAsTheReceiverReadsThem) {
  const Stripe s = GetParam();
  const auto px = pixels(s);
  codec_params params;
  params.quality = s.quality;
  params.sampling = s.sampling;
  zyk::tiles::TileQueue queue;
  queue.tmpl = stripe_template(s);
  g_tiles.clear();
  int word = 0;
  ASSERT_EQ(1,
            CompressTilesPatch(px.data(), 4, s.w, s.h, &queue, nullptr, &word, &params, collect));
  ASSERT_FALSE(g_tiles.empty());
  if (s.noise) {
    EXPECT_GT(g_tiles.size(), 1u) << "the case should cut several tiles";
  }

  const int mw = mcu_width(s.sampling), mh = mcu_height(s.sampling);
  const int total = (s.w + mw - 1) / mw * ((s.h + mh - 1) / mh);
  int first = 0;
  for (size_t i = 0; i < g_tiles.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "tile " << i << " of " << g_tiles.size());
    const std::vector<uint8_t>& t = g_tiles[i];
    const bool final_tile = i + 1 == g_tiles.size();

    jrt_tile_hdr h;
    ASSERT_TRUE(jrt_decode(t, h));
    ASSERT_EQ(jrt_check(h, t.size()), jrt_wire_error::ok);
    EXPECT_LE(t.size(), JRT_MAX_TILE_BYTES);

    // What the receiver should read, from the stripe and the MCU run alone.
    jrt_tile_hdr want = stripe_template(s);
    want.frame = final_tile && s.frame_last ? -kFrame : kFrame;
    want.len = uint16_t(t.size() - 2);
    want.mcus = h.mcus;
    ASSERT_GT(h.mcus, 0);
    ASSERT_LE(first + h.mcus, total);
    const Rect r = run_rect(s, first, h.mcus);
    want.x = uint16_t(r.x), want.y = uint16_t(r.y), want.w = uint16_t(r.w), want.h = uint16_t(r.h);
    EXPECT_EQ(std::vector<uint8_t>(t.begin(), t.begin() + 32), golden_head(want));
    first += h.mcus;

    // The jpeglet: the tile frame segment repeats quality and geometry, EOI closes the datagram,
    // and the bytes the receiver keeps (len - hdr_len from hdr_len) decode as h.mcus MCUs.
    EXPECT_EQ(be16(t, 32), 0xFFDE);
    EXPECT_EQ(be16(t, 34), s.quality);
    EXPECT_EQ(be16(t, 36), h.h);
    EXPECT_EQ(be16(t, 38), h.w);
    EXPECT_EQ(be16(t, t.size() - 2), 0xFFD9);
    std::vector<uint8_t> out(size_t(h.w) * h.h * 4);
    EXPECT_EQ(1, DecompressTilesPatch(t.data() + h.hdr_len, 4, h.w * h.h, h.len - h.hdr_len,
                                      h.mcus, h.x - s.x, s.w, out.data()));
  }
  EXPECT_EQ(first, total) << "the tiles cover every MCU of the stripe once";
}

INSTANTIATE_TEST_SUITE_P(
    Stripes, ExpressPacket,
    ::testing::Values(Stripe{0, 100, 40, 20, JRT_SAMPLING_420, 95, true, false, true},
                      Stripe{8, 300, 203, 37, JRT_SAMPLING_444, 80, true, true, true},
                      Stripe{16, 0, 200, 40, JRT_SAMPLING_422, 50, false, false, true},
                      Stripe{0, 1000, 1280, 24, JRT_SAMPLING_420, 40, false, true, true},
                      Stripe{100, 200, 96, 16, JRT_SAMPLING_420, 90, true, false, false}));

}  // namespace
