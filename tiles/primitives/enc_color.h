// Encoder colour conversion: 4-byte pixels to Y, Cb, Cr planes with the chroma down-sampled in
// the same pass (the average of 1, 2 or 4 pixels, taken before rounding), and for YCCK the
// fourth byte as a K plane. The T.81/JFIF equations in 15-bit fixed point, rounded to nearest
// and limited to 255; the SIMD versions compute the same integers as the scalar one.
#pragma once

#include <cstdint>

#include "tiles/primitives/cpu.h"

namespace zyk::tiles::prim {

// Byte positions of R, G and B inside a 4-byte pixel. invert: the three bytes are C, M, Y and
// stand for 255 - R, 255 - G, 255 - B (YCCK); with_k: the fourth byte (position 3) is written
// to the K plane.
struct PixelOrder {
  int32_t r, g, b;
  bool invert;
  bool with_k;
};

inline constexpr PixelOrder kOrderBgrx = {2, 1, 0, false, false};
inline constexpr PixelOrder kOrderRgbx = {0, 1, 2, false, false};
inline constexpr PixelOrder kOrderCmyk = {0, 1, 2, true, true};

struct PlaneOut {
  uint8_t* y;
  int32_t y_step;
  uint8_t* cb;
  uint8_t* cr;
  int32_t c_step;
  uint8_t* k;  // with y_step; only with PixelOrder::with_k
};

// rows: nrows pointers to npix 4-byte pixels (nrows even when vf is 2); npix a multiple of 8,
// and of 16 when hf is 2. Writes nrows x npix luma (and K) samples and
// (nrows / vf) x (npix / hf) samples of each chroma plane. (hf, vf): (1,1), (2,1) or (2,2).
using ToYccFn = void (*)(const uint8_t* const* rows, int32_t nrows, int32_t npix,
                         const PixelOrder& order, int32_t hf, int32_t vf, const PlaneOut& out);

void ToYccScalar(const uint8_t* const* rows, int32_t nrows, int32_t npix, const PixelOrder& order,
                 int32_t hf, int32_t vf, const PlaneOut& out);
void ToYccSse2(const uint8_t* const* rows, int32_t nrows, int32_t npix, const PixelOrder& order,
               int32_t hf, int32_t vf, const PlaneOut& out);
void ToYccAvx2(const uint8_t* const* rows, int32_t nrows, int32_t npix, const PixelOrder& order,
               int32_t hf, int32_t vf, const PlaneOut& out);

namespace ycc_fwd {
constexpr int kShift = 15;
// Each row sums to 2^15 (Y) or 0 (Cb, Cr), so grey stays grey and white stays 255.
constexpr int32_t kY[3] = {9798, 19235, 3735};       // 0.299, 0.587, 0.114
constexpr int32_t kCb[3] = {-5529, -10855, 16384};   // -0.168736, -0.331264, 0.5
constexpr int32_t kCr[3] = {16384, -13720, -2664};   // 0.5, -0.418688, -0.081312
static_assert(kY[0] + kY[1] + kY[2] == 1 << kShift);
static_assert(kCb[0] + kCb[1] + kCb[2] == 0 && kCr[0] + kCr[1] + kCr[2] == 0);

// Bias for a sum over n pixels (n = 1, 2, 4): the 128 offset of chroma and rounding to nearest.
constexpr int32_t LumaBias() { return 1 << (kShift - 1); }
constexpr int32_t ChromaBias(int n) { return n * (128 << kShift) + n * (1 << (kShift - 1)); }

// Per-byte-position coefficients for one output (what the SIMD versions multiply by); with
// invert the coefficients are negated and bias takes 255 x their sum.
struct ByteCoefs {
  int32_t c[4];
  int32_t bias;
};
ZYK_KERNEL_INLINE ByteCoefs MakeCoefs(const int32_t (&k)[3], const PixelOrder& o, int32_t bias) {
  ByteCoefs r{{0, 0, 0, 0}, bias};
  const int32_t pos[3] = {o.r, o.g, o.b};
  for (int i = 0; i < 3; ++i) {
    r.c[pos[i]] = o.invert ? -k[i] : k[i];
    if (o.invert) r.bias += 255 * k[i];
  }
  return r;
}
}  // namespace ycc_fwd

}  // namespace zyk::tiles::prim
