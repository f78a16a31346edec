// Colour conversion and Huffman block coding: every SIMD path bit for bit against the scalar
// reference, on random and extreme input; the conversion against the JFIF equations.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tiles/primitives/enc_kernels.h"
#include "tiles/primitives/layout_copy.h"

namespace zyk::tiles::prim {
namespace {

// Only paths the running CPU supports, so on a CPU with neither path the comparison loops run zero
// times.
std::vector<CpuPath> SimdPaths() {
  std::vector<CpuPath> v;
  for (CpuPath p : {CpuPath::kSse2, CpuPath::kAvx2})
    if (PathSupported(p)) v.push_back(p);
  return v;
}

struct Planes {
  std::vector<uint8_t> y, cb, cr, k;
  // Resizes each plane to 16 rows of npix and zeroes it on every call, so a path reusing 'got'
  // cannot inherit bytes from the previous path. The PlaneOut points into these vectors and is
  // valid only while this Planes lives and is not reassigned.
  PlaneOut out(int npix) {
    y.assign(16 * npix, 0);
    cb.assign(16 * npix, 0);
    cr.assign(16 * npix, 0);
    k.assign(16 * npix, 0);
    return {y.data(), npix, cb.data(), cr.data(), npix, k.data()};
  }
};

TEST(ToYcc, SimdPathsAreBitExactWithScalar) {
  std::mt19937 rng(3);
  const PixelOrder orders[] = {kOrderBgrx, kOrderRgbx, kOrderCmyk};
  const int factors[][2] = {{1, 1}, {2, 1}, {2, 2}};
  for (int trial = 0; trial < 60; ++trial) {
    // Widths from 16 to 112 pixels in steps of 16, always 16 rows.
    const int npix = 16 * (1 + trial % 7), nrows = 16;
    std::vector<uint8_t> px(static_cast<size_t>(nrows) * npix * 4);
    for (size_t i = 0; i < px.size(); ++i)  // random, and runs of the extremes
      px[i] = trial % 3 == 0 ? static_cast<uint8_t>(rng()) : ((rng() & 1) ? 255 : 0);
    const uint8_t* rows[16];
    for (int r = 0; r < nrows; ++r) rows[r] = px.data() + static_cast<size_t>(r) * npix * 4;
    for (const PixelOrder& o : orders)
      for (const auto& f : factors) {
        Planes ref, got;
        ToYccScalar(rows, nrows, npix, o, f[0], f[1], ref.out(npix));
        for (CpuPath path : SimdPaths()) {
          // Each SIMD path must give the scalar output for every pixel order and every subsampling
          // factor (1x1, 2x1, 2x2).
          EncKernelsFor(path).to_ycc(rows, nrows, npix, o, f[0], f[1], got.out(npix));
          ASSERT_EQ(ref.y, got.y) << PathName(path) << " hf " << f[0] << " vf " << f[1];
          ASSERT_EQ(ref.cb, got.cb) << PathName(path);
          ASSERT_EQ(ref.cr, got.cr) << PathName(path);
          ASSERT_EQ(ref.k, got.k) << PathName(path);
        }
      }
  }
}

TEST(ToYcc, FollowsTheJfifEquationsWithChromaAveraged) {
  std::mt19937 rng(4);
  const int npix = 16, nrows = 2;
  std::vector<uint8_t> px(nrows * npix * 4);
  for (uint8_t& v : px) v = static_cast<uint8_t>(rng());
  const uint8_t* rows[2] = {px.data(), px.data() + npix * 4};
  Planes p;
  ToYccScalar(rows, nrows, npix, kOrderBgrx, 2, 2, p.out(npix));
  // With kOrderBgrx, channel c (0 R, 1 G, 2 B) is byte 2-c of the pixel.
  auto rgb = [&](int r, int x, int c) { return static_cast<double>(rows[r][4 * x + 2 - c]); };
  for (int x = 0; x < npix; ++x) {
    const double y = 0.299 * rgb(0, x, 0) + 0.587 * rgb(0, x, 1) + 0.114 * rgb(0, x, 2);
    // A tolerance of 0.51 allows only the final rounding.
    EXPECT_NEAR(p.y[x], y, 0.51);
  }
  for (int cx = 0; cx < npix / 2; ++cx) {
    double cb = 0, cr = 0;
    for (int r = 0; r < 2; ++r)
      for (int d = 0; d < 2; ++d) {
        const int x = 2 * cx + d;
        cb += -0.168736 * rgb(r, x, 0) - 0.331264 * rgb(r, x, 1) + 0.5 * rgb(r, x, 2) + 128;
        cr += 0.5 * rgb(r, x, 0) - 0.418688 * rgb(r, x, 1) - 0.081312 * rgb(r, x, 2) + 128;
      }
    // With 2x2 factors, each chroma sample is the mean of the four pixels it covers.
    EXPECT_NEAR(p.cb[cx], cb / 4, 0.51);
    EXPECT_NEAR(p.cr[cx], cr / 4, 0.51);
  }
  // White is 255 and grey stays neutral.
  std::vector<uint8_t> white(npix * 4, 255);
  const uint8_t* wrows[2] = {white.data(), white.data()};
  ToYccScalar(wrows, 2, npix, kOrderBgrx, 2, 2, p.out(npix));
  EXPECT_EQ(p.y[0], 255);
  EXPECT_EQ(p.cb[0], 128);
  EXPECT_EQ(p.cr[0], 128);
}

// Blocks with every kind of run: long zero runs (ZRL), trailing zeros (EOB), a full last
// coefficient (no EOB), extreme magnitudes, and sequences of 0xFF-heavy output (stuffing).
std::vector<std::vector<int16_t>> HuffmanBlocks() {
  std::mt19937 rng(9);
  std::vector<std::vector<int16_t>> blocks;
  for (int t = 0; t < 2000; ++t) {
    std::vector<int16_t> b(64, 0);
    // density 0 makes blocks of DC only (an immediate EOB). Otherwise each coefficient is non-zero
    // with chance density/8.
    const int density = t % 8;
    for (int i = 0; i < 64; ++i) {
      if (density == 0 && i > 0) continue;
      if (static_cast<int>(rng() % 8) < density) {
        const int cat = 1 + static_cast<int>(rng() % 10);
        // A value of magnitude category cat lies in [2^(cat-1), 2^cat - 1], e.g. cat 3 gives 4..7.
        int v = (1 << (cat - 1)) + static_cast<int>(rng() % (1u << (cat - 1)));
        b[i] = static_cast<int16_t>(rng() & 1 ? -v : v);
      }
    }
    // The DC value lies in [-1024, 1023].
    b[0] = static_cast<int16_t>(static_cast<int>(rng() % 2048) - 1024);
    // Every fifth block has a non-zero last coefficient, so it ends without EOB.
    if (t % 5 == 0) b[63] = 1;
    blocks.push_back(b);
  }
  return blocks;
}

TEST(HuffBlock, SimdPathsWriteTheSameBytesAsScalar) {
  const auto blocks = HuffmanBlocks();
  std::vector<uint8_t> ref(blocks.size() * 420 + 64), got(ref.size());
  for (int sel = 0; sel < 2; ++sel) {
    const HuffEncTable* dc = &StdHuffEncTable(false, sel);
    const HuffEncTable* ac = &StdHuffEncTable(true, sel);
    BitWriter wr;
    wr.Reset(ref.data());
    // The DC predictor carries across blocks; every path starts at 0 and must end on the scalar's
    // value.
    int16_t pred = 0;
    for (const auto& b : blocks) HuffBlockScalar(b.data(), &pred, dc, ac, &wr);
    wr.FlushFinal();
    const size_t n = wr.out - ref.data();
    for (CpuPath path : SimdPaths()) {
      BitWriter wg;
      wg.Reset(got.data());
      int16_t pg = 0;
      for (const auto& b : blocks) EncKernelsFor(path).huff_block(b.data(), &pg, dc, ac, &wg);
      wg.FlushFinal();
      ASSERT_EQ(static_cast<size_t>(wg.out - got.data()), n) << PathName(path);
      ASSERT_EQ(0, memcmp(ref.data(), got.data(), n)) << PathName(path);
      EXPECT_EQ(pg, pred);
    }
  }
}

TEST(HuffBlock, BitWriterStuffsEveryFFAndPadsWithOnes) {
  std::vector<uint8_t> buf(64, 0xAA);
  BitWriter w;
  w.Reset(buf.data());
  for (int i = 0; i < 9; ++i) w.Put(0xFF, 8);  // nine 0xFF bytes across the 8-byte fast path
  w.Put(0x5, 3);                              // 101 then five 1-bits of padding
  w.FlushFinal();
  std::vector<uint8_t> expect;
  for (int i = 0; i < 9; ++i) {
    expect.push_back(0xFF);
    expect.push_back(0x00);
  }
  // The bits 101 padded with ones make 10111111, which is 0xBF.
  expect.push_back(0xBF);
  EXPECT_EQ(std::vector<uint8_t>(buf.data(), w.out), expect);
}

TEST(HuffTables, CodesAreCanonicalAndInvalidCountsAreRefused) {
  HuffEncTable t;
  ASSERT_TRUE(BuildHuffEncTable(kStdDcLuma, &t));
  // K.3: category 0 is 00, 1..5 are 010..110, 6 is 1110.
  EXPECT_EQ(t.size[0], 2);
  // With the DC luma counts, category 1 gets code 010, which is 2 in 3 bits, and category 6 gets
  // 1110, which is 14.
  EXPECT_EQ(t.code[0], 0u);
  EXPECT_EQ(t.size[1], 3);
  EXPECT_EQ(t.code[1], 2u);
  EXPECT_EQ(t.size[6], 4);
  EXPECT_EQ(t.code[6], 14u);
  HuffmanSpec bad = kStdDcLuma;
  // Only two codes (0 and 1) have length 1, so the build must fail.
  bad.bits[0] = 3;  // three codes of length 1 cannot exist
  EXPECT_FALSE(BuildHuffEncTable(bad, &t));
}

TEST(LayoutCopy, ThreeAndFourBytePixels) {
  const uint8_t four[] = {10, 20, 30, 40, 11, 21, 31, 41};
  uint8_t three[6];
  // CopyAC4C3 drops the fourth byte; CopyAC4C3Swap also exchanges the first and third.
  CopyAC4C3(four, three, 2);
  EXPECT_EQ(std::vector<uint8_t>(three, three + 6), (std::vector<uint8_t>{10, 20, 30, 11, 21, 31}));
  CopyAC4C3Swap(four, three, 2);
  EXPECT_EQ(std::vector<uint8_t>(three, three + 6), (std::vector<uint8_t>{30, 20, 10, 31, 21, 11}));
  uint8_t back[8] = {0, 0, 0, 99, 0, 0, 0, 98};
  CopyC3AC4(three, back, 2);  // the fourth bytes stay
  EXPECT_EQ(std::vector<uint8_t>(back, back + 8), (std::vector<uint8_t>{30, 20, 10, 99, 31, 21, 11, 98}));
  uint8_t wide[16];
  // Widens 2 pixels to 4: the fourth bytes are 0 and the last pixel fills the rest.
  ExpandC3C4(three, wide, 2, 4);  // the last pixel repeats
  EXPECT_EQ(std::vector<uint8_t>(wide, wide + 16),
            (std::vector<uint8_t>{30, 20, 10, 0, 31, 21, 11, 0, 31, 21, 11, 0, 31, 21, 11, 0}));
}

}  // namespace
}  // namespace zyk::tiles::prim
