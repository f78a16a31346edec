// Forward DCT and quantisation: the reciprocal division against exact division, the integer
// transform against a floating-point DCT, and every SIMD path bit for bit against the scalar one.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tiles/library/quant_tables.h"
#include "tiles/primitives/enc_kernels.h"
#include "tiles/primitives/fdct.h"
#include "tiles/primitives/quant.h"

namespace zyk::tiles::prim {
namespace {

std::vector<CpuPath> SimdPaths() {
  std::vector<CpuPath> v;
  for (CpuPath p : {CpuPath::kSse2, CpuPath::kAvx2})
    if (PathSupported(p)) v.push_back(p);
  return v;
}

// Forward divisors are 8 times the raw entry; the next test checks this against the decoder's
// tables. Coefficients run 64 past the transform's bound of 8192, which the DCT test checks.
TEST(QuantReciprocal, EqualsRoundedDivisionForEveryDivisorAndCoefficient) {
  // Every divisor a table can hold (8 x 1..255) and every coefficient the transform can give.
  for (int q = 1; q <= 255; ++q) {
    const uint16_t d = static_cast<uint16_t>(8 * q);
    uint16_t recip, corr, scale;
    QuantReciprocal(d, &recip, &corr, &scale);
    for (int c = -8192 - 64; c <= 8192 + 64; ++c) {
      const int a = c < 0 ? -c : c;
      // Rounds half away from zero, e.g. d=16, c=-24: (24+8)/16 = 2, giving -2.
      const int expect = (c < 0 ? -1 : 1) * ((a + d / 2) / d);
      ASSERT_EQ(QuantizeOne(c, recip, corr, scale), expect) << "d=" << d << " c=" << c;
    }
  }
}

TEST(QuantTables, QualityScalingMatchesTheUsualCurve) {
  uint8_t t[64];
  for (int i = 0; i < 64; ++i) t[i] = static_cast<uint8_t>(i + 1);
  QuantRawTableScale(t, 50);  // 50 keeps the table
  for (int i = 0; i < 64; ++i) EXPECT_EQ(t[i], i + 1);
  QuantRawTableScale(t, 100);  // 100 gives all ones
  for (int i = 0; i < 64; ++i) EXPECT_EQ(t[i], 1);
  uint8_t big[64];
  for (uint8_t& v : big) v = 255;
  QuantRawTableScale(big, 1);  // limited to 255, and quality below 1 acts as 1
  for (uint8_t v : big) EXPECT_EQ(v, 255);
  uint8_t a[64], b[64];
  for (int i = 0; i < 64; ++i) a[i] = b[i] = 16;
  // Quality 0 must scale exactly as quality 1.
  QuantRawTableScale(a, 0);
  QuantRawTableScale(b, 1);
  EXPECT_EQ(0, memcmp(a, b, 64));
}

TEST(QuantTables, EncoderAndDecoderDeriveTheSameTables) {
  for (int q : {1, 10, 50, 80, 100}) {
    for (int sel = 0; sel < 2; ++sel) {
      CJPEGEncoderQuantTable enc;
      CJPEGDecoderQuantTable dec;
      ASSERT_EQ(enc.InitStandard(sel, q), JPEG_STATUS_OK);
      ASSERT_EQ(dec.InitScaled(sel, q, kStdQuantBySelector[sel]->data()), JPEG_STATUS_OK);
      EXPECT_EQ(0, memcmp(enc.raw(), dec.raw(), 64));
      // The decoder keeps the raw entry; the encoder's divisor is 8 times it.
      for (int n = 0; n < 64; ++n) EXPECT_EQ(enc.fwd().divisor[n], 8 * dec.inv()[n]);
    }
  }
}

void RandomBlock(std::mt19937& rng, uint8_t* b, int kind) {
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 64; ++i) {
    switch (kind) {
      case 0: b[i] = static_cast<uint8_t>(byte(rng)); break;                       // noise
      // Alternates by the parity of row plus column.
      case 1: b[i] = ((i / 8 + i % 8) & 1) ? 255 : 0; break;                       // checkerboard
      // A vertical edge: the left four columns 0, the right four 255.
      case 2: b[i] = i % 8 < 4 ? 0 : 255; break;                                   // edge
      case 3: b[i] = 0; break;
      default: b[i] = 255; break;
    }
  }
}

TEST(FwdDct, IntegerTransformTracksTheExactDct) {
  std::mt19937 rng(7);
  uint8_t blk[64];
  for (int t = 0; t < 2000; ++t) {
    RandomBlock(rng, blk, t % 5);
    int32_t out[64];
    FwdDctRawScalar(blk, 8, out);
    for (int v = 0; v < 8; ++v)
      for (int u = 0; u < 8; ++u) {
        double s = 0;
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x)
            s += (blk[y * 8 + x] - 128.0) * std::cos((2 * x + 1) * u * M_PI / 16) *
                 std::cos((2 * y + 1) * v * M_PI / 16);
        const double cu = u ? 1 : M_SQRT1_2, cv = v ? 1 : M_SQRT1_2;
        const double exact = 8 * 0.25 * cu * cv * s;  // the transform's output is scaled by 8
        ASSERT_NEAR(out[v * 8 + u], exact, 2.0) << "u=" << u << " v=" << v;
        // 8192 is the coefficient range QuantReciprocal is checked over.
        ASSERT_LE(std::abs(out[v * 8 + u]), 8192);
      }
  }
}

TEST(FwdDct, SimdPathsAreBitExactWithScalar) {
  std::mt19937 rng(11);
  alignas(32) uint8_t plane[16 * 40];
  for (CpuPath path : SimdPaths()) {
    const EncKernels& k = EncKernelsFor(path);
    for (int t = 0; t < 3000; ++t) {
      // Fills 64-byte chunks with mixed kinds; blocks read at a stride of 40 cross chunk borders,
      // so they mix patterns.
      for (int i = 0; i < 16 * 40; i += 64) RandomBlock(rng, plane + i, (t + i / 64) % 5);
      const int q = 1 + t % 100;
      const QuantFwdTable& q0 = StandardQuantTables(0, q).fwd;
      // The two tables' qualities run opposite (1 pairs with 100), so fdct2 gets two different
      // tables.
      const QuantFwdTable& q1 = StandardQuantTables(1, 100 - q + 1).fwd;
      alignas(32) int16_t ref0[64], ref1[64], got0[64], got1[64];
      FwdDctScalar(plane, 40, &q0, ref0);
      FwdDctScalar(plane + 16, 40, &q1, ref1);
      k.fdct(plane, 40, &q0, got0);
      ASSERT_EQ(0, memcmp(ref0, got0, sizeof ref0)) << PathName(path);
      // The paired transform must equal two separate scalar calls.
      k.fdct2(plane, plane + 16, 40, &q0, &q1, got0, got1);
      ASSERT_EQ(0, memcmp(ref0, got0, sizeof ref0)) << PathName(path);
      ASSERT_EQ(0, memcmp(ref1, got1, sizeof ref1)) << PathName(path);
    }
  }
}

}  // namespace
}  // namespace zyk::tiles::prim
