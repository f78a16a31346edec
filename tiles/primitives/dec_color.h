// Decoder row kernels: chroma up-sampling (the triangular "fancy" filter of the IJG decoders)
// and YCbCr to interleaved BGR/RGB with the T.81/JFIF equations in 14-bit fixed point. The SIMD
// versions compute the same 16/32-bit integers as the scalar ones, so all agree bit for bit.
#pragma once

#include <cstdint>

#include "tiles/primitives/cpu.h"

namespace zyk::tiles::prim {

// 2x horizontal: in[0..n) with in[-1] and in[n] readable (border copies); writes out[0..2n).
using UpH2Fn = void (*)(const uint8_t* in, uint8_t* out, int32_t n);
// 2x2: near is the chroma row nearest to the output row, far the other neighbour; both with
// borders as for UpH2Fn. Writes out[0..2n).
using UpH2V2Fn = void (*)(const uint8_t* near_row, const uint8_t* far_row, uint8_t* out,
                          int32_t n);
// n pixels of Y, Cb, Cr to dst: bpp 3 writes B,G,R (R,G,B when rgb is set); bpp 4 writes the
// same three bytes and keeps each pixel's fourth byte.
using YccToPixelsFn = void (*)(const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                               uint8_t* dst, int32_t n, int32_t bpp, bool rgb);

void UpH2Scalar(const uint8_t* in, uint8_t* out, int32_t n);
void UpH2Sse2(const uint8_t* in, uint8_t* out, int32_t n);
void UpH2Avx2(const uint8_t* in, uint8_t* out, int32_t n);
void UpH2V2Scalar(const uint8_t* near_row, const uint8_t* far_row, uint8_t* out, int32_t n);
void UpH2V2Sse2(const uint8_t* near_row, const uint8_t* far_row, uint8_t* out, int32_t n);
void UpH2V2Avx2(const uint8_t* near_row, const uint8_t* far_row, uint8_t* out, int32_t n);
void YccToPixelsScalar(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* dst,
                       int32_t n, int32_t bpp, bool rgb);
void YccToPixelsSse2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* dst,
                     int32_t n, int32_t bpp, bool rgb);
void YccToPixelsAvx2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* dst,
                     int32_t n, int32_t bpp, bool rgb);

// The fixed-point colour equations, shared by every version.
namespace ycc {
constexpr int kShift = 14;
constexpr int32_t kRound = 1 << (kShift - 1);
constexpr int16_t kCrR = 22970;   // 1.40200
constexpr int16_t kCbG = -5638;   // -0.34414
constexpr int16_t kCrG = -11700;  // -0.71414
constexpr int16_t kCbB = 29032;   // 1.77200

ZYK_KERNEL_INLINE uint8_t Clamp255(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// One pixel; out[0..2] = B, G, R.
ZYK_KERNEL_INLINE void Pixel(int32_t y, int32_t cb, int32_t cr, uint8_t out[3]) {
  cb -= 128;
  cr -= 128;
  out[0] = Clamp255(y + ((cb * kCbB + kRound) >> kShift));
  out[1] = Clamp255(y + ((cb * kCbG + cr * kCrG + kRound) >> kShift));
  out[2] = Clamp255(y + ((cr * kCrR + kRound) >> kShift));
}
}  // namespace ycc

// Scalar-only layout kernels of the rarer stream colours.
void YcckToCmyk(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, const uint8_t* k,
                uint8_t* dst, int32_t n);
void PlanesToPixels(const uint8_t* const* planes, const int* order, int32_t nplanes,
                    uint8_t* dst, int32_t n, int32_t bpp);

}  // namespace zyk::tiles::prim
