// Dequantisation, inverse 8x8 DCT and level shift to 8-bit samples.
//
// The transform is the accurate integer one of the IJG family (13-bit constants, two passes).
// Every version computes the same integers: products and sums are taken modulo 2^32 (so the
// grouping of terms does not matter), the dequantised coefficient is the low 16 bits of
// coefficient x step, the first pass saturates to 16 bits and the second clamps to 0..255.
// That makes the SIMD kernels bit-exact with the scalar one for every input, hostile or not.
#pragma once

#include <cstdint>

#include "tiles/primitives/cpu.h"

namespace zyk::tiles::prim {

// coef: 64 coefficients in natural order; qt: 64 quantiser steps in natural order.
using InvDctFn = void (*)(const int16_t* coef, const uint16_t* qt, uint8_t* dst, int32_t step);
// Two blocks with the same table, e.g. the same component in neighbouring MCUs.
using InvDct2Fn = void (*)(const int16_t* coef0, const int16_t* coef1, const uint16_t* qt,
                           uint8_t* dst0, uint8_t* dst1, int32_t step);

void InvDct8x8Scalar(const int16_t* coef, const uint16_t* qt, uint8_t* dst, int32_t step);
void InvDct8x8Sse2(const int16_t* coef, const uint16_t* qt, uint8_t* dst, int32_t step);
void InvDct8x8x2Scalar(const int16_t* coef0, const int16_t* coef1, const uint16_t* qt,
                     uint8_t* dst0, uint8_t* dst1,
                       int32_t step);
void InvDct8x8x2Sse2(const int16_t* coef0, const int16_t* coef1, const uint16_t* qt,
                     uint8_t* dst0, uint8_t* dst1,
                     int32_t step);
void InvDct8x8x2Avx2(const int16_t* coef0, const int16_t* coef1, const uint16_t* qt,
                     uint8_t* dst0, uint8_t* dst1,
                     int32_t step);

// A block whose AC coefficients are all 0: one value, exactly what the full transform gives.
ZYK_KERNEL_INLINE uint8_t InvDctDcValue(int16_t dc, uint16_t q0) {
  const int16_t v = static_cast<int16_t>(static_cast<uint16_t>(dc * q0));
  int32_t w = static_cast<int32_t>(v) * 4;  // first pass: (v << 13 + 2^10) >> 11, saturated
  if (w > 32767) w = 32767;
  if (w < -32768) w = -32768;
  const int32_t out = ((w << 13) + (1 << 17) + (128 << 18)) >> 18;
  return static_cast<uint8_t>(out < 0 ? 0 : out > 255 ? 255 : out);
}

void InvDctFillDc(uint8_t value, uint8_t* dst, int32_t step);

}  // namespace zyk::tiles::prim
