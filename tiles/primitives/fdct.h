// Forward 8x8 DCT with level shift and quantisation (encoder block kernel).
//
// The transform is the accurate integer one of the IJG family (13-bit constants, two passes,
// output scaled by 8); quantisation divides by 8 x the quantiser with rounding to nearest,
// through the reciprocal form of prim::QuantFwdTable. The SIMD versions rearrange the same
// integer products (8-bit input keeps every term inside 16 bits and every sum inside 32), so
// they are bit-exact with the scalar reference.
#pragma once

#include <cstdint>

#include "tiles/primitives/cpu.h"
#include "tiles/primitives/quant.h"

namespace zyk::tiles::prim {

// src: 8 rows of 8 samples, step bytes apart; coef: 64 quantised coefficients, natural order.
using FwdDctFn = void (*)(const uint8_t* src, int32_t step, const QuantFwdTable* qt,
                          int16_t* coef);
// Two blocks sharing the row step (the AVX2 version codes them side by side).
using FwdDct2Fn = void (*)(const uint8_t* src0, const uint8_t* src1, int32_t step,
                           const QuantFwdTable* qt0, const QuantFwdTable* qt1, int16_t* coef0,
                           int16_t* coef1);

void FwdDctScalar(const uint8_t* src, int32_t step, const QuantFwdTable* qt, int16_t* coef);
void FwdDct2Scalar(const uint8_t* src0, const uint8_t* src1, int32_t step,
                   const QuantFwdTable* qt0, const QuantFwdTable* qt1, int16_t* coef0,
                   int16_t* coef1);
void FwdDctSse2(const uint8_t* src, int32_t step, const QuantFwdTable* qt, int16_t* coef);
void FwdDct2Sse2(const uint8_t* src0, const uint8_t* src1, int32_t step, const QuantFwdTable* qt0,
                 const QuantFwdTable* qt1, int16_t* coef0, int16_t* coef1);
void FwdDct2Avx2(const uint8_t* src0, const uint8_t* src1, int32_t step, const QuantFwdTable* qt0,
                 const QuantFwdTable* qt1, int16_t* coef0, int16_t* coef1);

// The unquantised transform (scaled by 8), for tests against a floating-point DCT.
void FwdDctRawScalar(const uint8_t* src, int32_t step, int32_t* out);

// One quantisation step of the reciprocal form: sign(c) * floor((|c| + d/2) / d).
ZYK_KERNEL_INLINE int16_t QuantizeOne(int32_t c, uint16_t recip, uint16_t corr, uint16_t scale) {
  const uint32_t a = static_cast<uint32_t>(c < 0 ? -c : c) + corr;
  const uint32_t q = (((a * recip) >> 16) * scale) >> 16;
  return static_cast<int16_t>(c < 0 ? -static_cast<int32_t>(q) : static_cast<int32_t>(q));
}

namespace fdct {
// 13-bit fixed-point constants of the transform.
constexpr int kConstBits = 13;
constexpr int kPass1Bits = 2;
constexpr int32_t k0_298 = 2446, k0_390 = 3196, k0_541 = 4433, k0_765 = 6270, k0_899 = 7373,
                  k1_175 = 9633, k1_501 = 12299, k1_847 = 15137, k1_961 = 16069,
                  k2_053 = 16819, k2_562 = 20995, k3_072 = 25172;
// The odd outputs as plain combinations of tmp4..tmp7 (what the SIMD versions multiply by).
// Row o: coefficients of tmp4, tmp5, tmp6, tmp7 in output 1, 3, 5, 7.
constexpr int32_t kOdd[4][4] = {
    {-k0_899 + k1_175, -k0_390 + k1_175, k1_175, k1_501 - k0_899 - k0_390 + k1_175},  // out1
    {-k1_961 + k1_175, -k2_562 + k1_175, k3_072 - k2_562 - k1_961 + k1_175, k1_175},  // out3
    {k1_175, k2_053 - k2_562 - k0_390 + k1_175, -k2_562 + k1_175, -k0_390 + k1_175},  // out5
    {k0_298 - k0_899 - k1_961 + k1_175, k1_175, -k1_961 + k1_175, -k0_899 + k1_175},  // out7
};
// Even outputs 2 and 6 as combinations of tmp12, tmp13.
constexpr int32_t kEven2[2] = {k0_541, k0_541 + k0_765};
constexpr int32_t kEven6[2] = {k0_541 - k1_847, k0_541};
}  // namespace fdct

}  // namespace zyk::tiles::prim
