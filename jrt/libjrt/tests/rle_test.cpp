#include "jrt/libjrt/rle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "patch/tests/test_frames.h"

namespace {

struct Encoded {
  std::vector<uint8_t> bytes;
  int codec_word = 0;
};

Encoded encode(const std::vector<uint8_t>& px, int bpp, int w, int h) {
  void* out = nullptr;
  jrt_free_fn release = nullptr;
  int size = -1;
  Encoded e;
  EXPECT_EQ(rle_compress(px.data(), bpp, w, h, &out, &release, &size, &e.codec_word, nullptr), 1);
  const auto* b = static_cast<const uint8_t*>(out);
  e.bytes.assign(b, b + size);
  release(out);
  return e;
}

std::vector<uint8_t> row_of(std::initializer_list<uint32_t> rgbs) {
  std::vector<uint8_t> px;
  for (uint32_t v : rgbs) {
    px.insert(px.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(0x40 + px.size())});
  }
  return px;
}

TEST(RleFormat, RunsStopAt256AndAtRowEnds) {
  // 300 equal pixels: 256 + 44.
  std::vector<uint8_t> row(300 * 4, 9);
  Encoded e = encode(row, 4, 300, 1);
  ASSERT_EQ(e.bytes.size(), 8u);
  EXPECT_EQ(e.bytes[3], 255);
  EXPECT_EQ(e.bytes[7], 43);
  EXPECT_EQ(e.codec_word, 1);

  // Two rows of one equal colour: one run per row.
  std::vector<uint8_t> rows(2 * 5 * 4, 7);
  e = encode(rows, 4, 5, 2);
  EXPECT_EQ(e.bytes, (std::vector<uint8_t>{7, 7, 7, 4, 7, 7, 7, 4}));
}

TEST(RleFormat, FiveByteExampleAndFourthByteIgnored) {
  // A, A, A, B, B; the fourth bytes all differ and are neither compared nor carried.
  const uint32_t A = 0x102030, B = 0x405060;
  std::vector<uint8_t> px = row_of({A, A, A, B, B});
  Encoded e = encode(px, 4, 5, 1);
  EXPECT_EQ(e.bytes, (std::vector<uint8_t>{0x30, 0x20, 0x10, 2, 0x60, 0x50, 0x40, 1}));

  std::vector<uint8_t> out(px.size(), 0xEE);
  ASSERT_EQ(rle_decompress(e.bytes.data(), 4, 5, 0, 0, 5, 1, int(e.bytes.size()), out.data(), 1), 1);
  for (size_t i = 0; i < out.size(); ++i) {
    if (i % 4 == 3) EXPECT_EQ(out[i], 0xEE) << "fourth byte must be left untouched";
    else EXPECT_EQ(out[i], px[i]) << i;
  }
}

struct Size {
  int w, h, bpp;
};

TEST(RleRoundTrip, SyntheticAndGlLikeFramesOfOddSizes) {
  for (Size s : {Size{1, 1, 4}, Size{3, 7, 4}, Size{257, 3, 4}, Size{641, 37, 4}, Size{99, 13, 3}}) {
    for (int kind = 0; kind < 2; ++kind) {
      std::vector<uint8_t> bgra = kind ? test_frames::mixed_frame(s.w, s.h)
                                       : test_frames::gears_frame(s.w, s.h);
      std::vector<uint8_t> px;
      for (size_t i = 0; i < bgra.size(); ++i)
        if (s.bpp == 4 || i % 4 != 3) px.push_back(bgra[i]);
      Encoded e = encode(px, s.bpp, s.w, s.h);
      std::vector<uint8_t> out(px.size());
      for (size_t i = 3; s.bpp == 4 && i < out.size(); i += 4) out[i] = px[i];  // alpha kept
      ASSERT_EQ(rle_decompress(e.bytes.data(), s.bpp, s.w, 0, 0, s.w, s.h, int(e.bytes.size()),
                               out.data(), e.codec_word),
                1);
      EXPECT_EQ(out, px) << s.w << "x" << s.h << " bpp " << s.bpp << " kind " << kind;
    }
  }
}

// A corrupt payload is refused before anything is written; the guard bytes around an exactly
// sized destination stay intact (and ASan watches the heap copy).
struct Corrupt {
  const char* name;
  std::vector<uint8_t> payload;
  int bpp, rw, h;
};
std::ostream& operator<<(std::ostream& os, const Corrupt& c) { return os << c.name; }

class RleCorrupt : public testing::TestWithParam<Corrupt> {};

TEST_P(RleCorrupt, RefusedWithoutWriting) {
  const Corrupt& c = GetParam();
  const size_t n = size_t(std::max(0, c.rw * c.h * c.bpp));
  std::vector<uint8_t> heap(n, 0x5A);
  EXPECT_EQ(rle_decompress(c.payload.data(), c.bpp, c.rw, 0, 0, c.rw, c.h, int(c.payload.size()),
                           heap.data(), 1),
            0);
  EXPECT_EQ(heap, std::vector<uint8_t>(n, 0x5A));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RleCorrupt,
    testing::Values(
        Corrupt{"runs beyond the destination", {1, 2, 3, 255, 1, 2, 3, 255}, 4, 300, 1},
        Corrupt{"one pixel too many", {1, 2, 3, 4}, 4, 2, 2},
        Corrupt{"runs short of the destination", {1, 2, 3, 2}, 4, 2, 2},
        Corrupt{"trailing partial run", {1, 2, 3, 3, 9, 9}, 4, 2, 2},
        Corrupt{"no runs for a non-empty stripe", {}, 4, 1, 1},
        Corrupt{"bad bytes per pixel", {1, 2, 3, 0}, 2, 1, 1},
        Corrupt{"negative height", {1, 2, 3, 0}, 4, 1, -1}),
    [](const auto& info) {
      std::string s = info.param.name;
      for (char& ch : s)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return s;
    });

TEST(RleDecode, RandomPayloadsNeverOverrun) {
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> payload(4 * (rng() % 12));
    for (auto& b : payload) b = uint8_t(rng());
    const int rw = 1 + rng() % 40, h = 1 + rng() % 3;
    std::vector<uint8_t> exact(size_t(rw) * h * 4);  // ASan flags any write past it
    rle_decompress(payload.data(), 4, rw, 0, 0, rw, h, int(payload.size()), exact.data(), 1);
  }
}

TEST(RleEncode, RefusesWhatItCannotEncode) {
  void* out = nullptr;
  jrt_free_fn release = nullptr;
  int size = 0, word = 0;
  uint8_t px[16] = {};
  EXPECT_EQ(rle_compress(px, 2, 2, 2, &out, &release, &size, &word, nullptr), 0);
  EXPECT_EQ(rle_compress(px, 4, -1, 2, &out, &release, &size, &word, nullptr), 0);
  // More pixels than a payload length can describe.
  EXPECT_EQ(rle_compress(px, 4, 65536, 65536, &out, &release, &size, &word, nullptr), 0);
}

}  // namespace
