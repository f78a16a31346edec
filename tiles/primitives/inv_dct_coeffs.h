// Constants of the inverse DCT, shared by its scalar and SIMD versions. The odd part is written
// as one 4x4 matrix over (x7, x5, x3, x1), which is the IJG butterfly with its terms expanded;
// every entry fits 16 bits, so SIMD can use 16x16->32 multiply-adds.
#pragma once

#include <cstdint>

namespace zyk::tiles::prim::idct {

constexpr int kConstBits = 13;
constexpr int kPass1Bits = 2;
constexpr int kShift1 = kConstBits - kPass1Bits;      // 11
constexpr int kShift2 = kConstBits + kPass1Bits + 3;  // 18
constexpr int32_t kBias1 = 1 << (kShift1 - 1);
constexpr int32_t kBias2 = (1 << (kShift2 - 1)) + (128 << kShift2);  // rounding + level shift

constexpr int32_t c0298 = 2446, c0390 = 3196, c0541 = 4433, c0765 = 6270, c0899 = 7373,
                  c1175 = 9633, c1501 = 12299, c1847 = 15137, c1961 = 16069, c2053 = 16819,
                  c2562 = 20995, c3072 = 25172;

// Even part: tmp0 = (x0 + x4) << 13, tmp1 = (x0 - x4) << 13, and on (x2, x6):
constexpr int16_t kT2[2] = {c0541, c0541 - c1847};          // tmp2 = x2*a + x6*b
constexpr int16_t kT3[2] = {c0541 + c0765, c0541};          // tmp3
// Odd part: o[i] = sum_j kOdd[i][j] * (x7, x5, x3, x1)[j].
constexpr int16_t kOdd[4][4] = {
    {c0298 - c0899 - c1961 + c1175, c1175, c1175 - c1961, c1175 - c0899},
    {c1175, c2053 - c2562 - c0390 + c1175, c1175 - c2562, c1175 - c0390},
    {c1175 - c1961, c1175 - c2562, c3072 - c2562 - c1961 + c1175, c1175},
    {c1175 - c0899, c1175 - c0390, c1175, c1501 - c0899 - c0390 + c1175},
};

}  // namespace zyk::tiles::prim::idct
