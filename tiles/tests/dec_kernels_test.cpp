// The decoder's SIMD kernels against the scalar reference: bit-exact on every input, including
// coefficients and tables no valid stream carries.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "tiles/primitives/cpu.h"
#include "tiles/primitives/dec_color.h"
#include "tiles/primitives/dec_kernels.h"
#include "tiles/primitives/inv_dct.h"

namespace zyk::tiles::prim {
namespace {

// Returns only the SIMD paths this CPU runs; an unsupported path is left out without a message.
std::vector<CpuPath> SimdPaths() {
  std::vector<CpuPath> p;
  for (CpuPath c : {CpuPath::kSse2, CpuPath::kAvx2})
    if (PathSupported(c)) p.push_back(c);
  return p;
}

// Coefficient sets: typical (small, sparse), large and the 16-bit extremes.
void FillBlock(std::mt19937& rng, int kind, int16_t* coef, uint16_t* qt) {
  for (int i = 0; i < 64; ++i) {
    // Kind 0 puts the first 10 coefficients and a quarter of the rest in -32..31, with quantisers
    // 1..100. Kind 1 puts all of them in -2048..2047, with quantisers 1..255. Otherwise about a
    // third are -32768, a third 32767 and a third any 16-bit value, with any 16-bit quantiser.
    switch (kind) {
      case 0:
        coef[i] = static_cast<int16_t>(i < 10 || rng() % 4 == 0 ? int(rng() % 64) - 32 : 0);
        qt[i] = static_cast<uint16_t>(1 + rng() % 100);
        break;
      case 1:
        coef[i] = static_cast<int16_t>(int(rng() % 4096) - 2048);
        qt[i] = static_cast<uint16_t>(1 + rng() % 255);
        break;
      default:
        coef[i] = static_cast<int16_t>(rng() % 3 == 0 ? -32768 : rng() % 2 ? 32767 : int(rng()));
        qt[i] = static_cast<uint16_t>(rng());
        break;
    }
  }
}

// Each output row is 8 bytes at a stride of 11, and every buffer starts filled with 0xAA. The
// whole-buffer comparison therefore also catches a kernel that writes the 3 bytes between rows.
// idct2 must equal two idct calls on blocks that share one table.
TEST(DecKernels, InverseDctSimdMatchesScalar) {
  std::mt19937 rng(11);
  for (CpuPath path : SimdPaths()) {
    const DecKernels& k = DecKernelsFor(path);
    for (int iter = 0; iter < 3000; ++iter) {
      alignas(32) int16_t coef[128];
      alignas(32) uint16_t qt[64];
      FillBlock(rng, iter % 3, coef, qt);
      FillBlock(rng, iter % 3, coef + 64, qt);  // same table for the pair
      uint8_t ref[2][8 * 11], got[2][8 * 11], got2[2][8 * 11];
      std::memset(ref, 0xAA, sizeof ref);
      std::memset(got, 0xAA, sizeof got);
      std::memset(got2, 0xAA, sizeof got2);
      InvDct8x8Scalar(coef, qt, ref[0], 11);
      InvDct8x8Scalar(coef + 64, qt, ref[1], 11);
      k.idct(coef, qt, got[0], 11);
      k.idct(coef + 64, qt, got[1], 11);
      k.idct2(coef, coef + 64, qt, got2[0], got2[1], 11);
      ASSERT_EQ(0, std::memcmp(ref, got, sizeof ref)) << PathName(path) << " iter " << iter;
      ASSERT_EQ(0, std::memcmp(ref, got2, sizeof ref)) << PathName(path) << " iter " << iter;
    }
  }
}

// InvDctDcValue must give the value that every sample of a full transform takes when only the DC
// is set. coef[0] steps up by one from -32768. Odd iterations keep qt[0] within 1..255; even ones
// allow any 16-bit value.
TEST(DecKernels, DcOnlyBlockEqualsFullTransform) {
  std::mt19937 rng(5);
  for (int iter = 0; iter < 20000; ++iter) {
    alignas(32) int16_t coef[64] = {};
    alignas(32) uint16_t qt[64];
    for (auto& q : qt) q = static_cast<uint16_t>(rng());
    coef[0] = static_cast<int16_t>(iter < 65536 ? iter - 32768 : int(rng()));
    if (iter % 2) qt[0] = static_cast<uint16_t>(1 + rng() % 255);
    uint8_t full[64];
    InvDct8x8Scalar(coef, qt, full, 8);
    const uint8_t v = InvDctDcValue(coef[0], qt[0]);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(full[i], v) << "dc " << coef[0] << " q " << qt[0];
  }
}

TEST(DecKernels, InverseDctOfFlatBlockIsTheLevel) {
  // DC 8*(v-128)/q at q=1 reconstructs v exactly: the level shift and rounding are right.
  alignas(32) uint16_t qt[64];
  for (auto& q : qt) q = 1;
  for (int v = 0; v < 256; ++v) {
    alignas(32) int16_t coef[64] = {};
    // With q = 1 the dequantised DC is 8 * (v - 128). For v = 200 that is 576, and all 64 samples
    // must come out as 200.
    coef[0] = static_cast<int16_t>(8 * (v - 128));
    uint8_t out[64];
    InvDct8x8Scalar(coef, qt, out, 8);
    for (uint8_t o : out) ASSERT_EQ(o, v);
  }
}

TEST(DecKernels, UpsamplingAndColourSimdMatchScalar) {
  std::mt19937 rng(3);
  for (CpuPath path : SimdPaths()) {
    const DecKernels& k = DecKernelsFor(path);
    for (int n = 1; n < 80; ++n) {
      // Input rows are n + 2 long and passed from index 1, so a neighbour sample exists on both
      // sides. The upsamplers turn n samples into 2n, the length the colour conversion below uses.
      std::vector<uint8_t> a(n + 2), b(n + 2), y(2 * n), cb(2 * n), cr(2 * n);
      for (auto* v : {&a, &b, &y, &cb, &cr})
        for (auto& x : *v) x = static_cast<uint8_t>(rng());
      std::vector<uint8_t> ref(2 * n), got(2 * n);
      UpH2Scalar(a.data() + 1, ref.data(), n);
      k.up_h2(a.data() + 1, got.data(), n);
      ASSERT_EQ(ref, got) << PathName(path) << " h2 n=" << n;
      UpH2V2Scalar(a.data() + 1, b.data() + 1, ref.data(), n);
      k.up_h2v2(a.data() + 1, b.data() + 1, got.data(), n);
      ASSERT_EQ(ref, got) << PathName(path) << " h2v2 n=" << n;
      for (int bpp : {3, 4}) {
        for (bool rgb : {false, true}) {
          // Both destinations start with the same pattern, so bytes a kernel leaves alone, such as
          // a fourth byte, must match as well.
          std::vector<uint8_t> r(2 * n * bpp), g(2 * n * bpp);
          for (size_t i = 0; i < r.size(); ++i) r[i] = g[i] = static_cast<uint8_t>(i * 7);
          YccToPixelsScalar(y.data(), cb.data(), cr.data(), r.data(), 2 * n, bpp, rgb);
          k.ycc(y.data(), cb.data(), cr.data(), g.data(), 2 * n, bpp, rgb);
          ASSERT_EQ(r, g) << PathName(path) << " ycc n=" << 2 * n << " bpp " << bpp;
        }
      }
    }
  }
}

TEST(DecKernels, ColourEquations) {
  uint8_t px[3];
  ycc::Pixel(128, 128, 128, px);
  EXPECT_EQ(px[0], 128);
  EXPECT_EQ(px[1], 128);
  EXPECT_EQ(px[2], 128);
  // The red result sits in px[2], so Pixel writes blue, green, red. The tolerance of 2 allows for
  // rounding.
  ycc::Pixel(76, 85, 255, px);  // pure red in T.81/JFIF YCbCr
  EXPECT_NEAR(px[2], 254, 2);
  EXPECT_NEAR(px[1], 0, 2);
  EXPECT_NEAR(px[0], 0, 2);
  // Four-byte destinations keep their fourth byte.
  uint8_t y[9] = {10, 20, 30, 40, 50, 60, 70, 80, 90}, c[9] = {128, 128, 128, 128, 128, 128, 128, 128, 128};
  uint8_t dst[36];
  for (int i = 0; i < 36; ++i) dst[i] = static_cast<uint8_t>(200 + i % 4);
  for (CpuPath path : {CpuPath::kScalar, CpuPath::kSse2, CpuPath::kAvx2}) {
    if (!PathSupported(path)) continue;
    // With Cb = Cr = 128 every channel equals Y, so byte 0 of each pixel is y[i], and byte 3, set
    // to 203 above, must remain.
    DecKernelsFor(path).ycc(y, c, c, dst, 9, 4, false);
    for (int i = 0; i < 9; ++i) {
      EXPECT_EQ(dst[4 * i], y[i]);
      EXPECT_EQ(dst[4 * i + 3], 203);
    }
  }
}

}  // namespace
}  // namespace zyk::tiles::prim
