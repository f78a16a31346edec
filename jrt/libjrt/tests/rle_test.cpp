#include "jrt/libjrt/rle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "patch/tests/codec_contract.h"

namespace {

using codec_contract::CodecContract;

constexpr codec_contract::Codec kRle{"rle", rle_compress, rle_decompress, true};

INSTANTIATE_TEST_SUITE_P(Rle, CodecContract, testing::Values(kRle), codec_contract::codec_name);

using Encoded = codec_contract::Payload;

Encoded encode(const std::vector<uint8_t>& px, int bpp, int w, int h) {
  return codec_contract::compress(kRle, px, bpp, w, h);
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

// Beside what no codec can encode (the common contract): a pixel of other than 3 or 4 bytes.
TEST(RleEncode, RefusesWhatItCannotEncode) {
  void* out = nullptr;
  jrt_free_fn release = nullptr;
  int size = 0, word = 0;
  uint8_t px[16] = {};
  EXPECT_EQ(rle_compress(px, 2, 2, 2, &out, &release, &size, &word, nullptr), 0);
}

}  // namespace
