/*
 * Scalar and SSE2 versions of dequantisation plus the inverse 8x8 DCT, and a fill for flat blocks.
 * The scalar path runs Pass1D down each column with 11-bit descaling and saturates the results to
 * 16 bits in a workspace. It then runs Pass1D along each row with a bias that also adds the 128
 * level shift, and clamps to bytes. The SSE2 path multiplies coefficients by steps in 16-bit
 * lanes, hands the eight rows to idct::Kernel<Sse2>::Run, and packs the result to bytes with
 * unsigned saturation.
 */
#include "tiles/primitives/inv_dct.h"

#include <emmintrin.h>

#include <cstring>

#include "tiles/primitives/inv_dct_coeffs.h"
#include "tiles/primitives/inv_dct_simd.h"

namespace zyk::tiles::prim {

namespace {

using idct::kOdd;
using idct::kT2;
using idct::kT3;

// Reinterprets the modulo-2^32 value as signed and shifts it arithmetically. Doing the sums in
// unsigned arithmetic avoids signed overflow.
inline int32_t Sra(uint32_t v, int n) { return static_cast<int32_t>(v) >> n; }
inline uint32_t U(int32_t v) { return static_cast<uint32_t>(v); }

// One 1-D pass on x[0..7]; arithmetic modulo 2^32 as the SIMD multiply-adds do it.
template <int kShift, int32_t kBias>
inline void Pass1D(const int32_t x[8], int32_t out[8]) {
  const uint32_t tmp0 = (U(x[0]) + U(x[4])) << idct::kConstBits;
  const uint32_t tmp1 = (U(x[0]) - U(x[4])) << idct::kConstBits;
  const uint32_t tmp2 = U(x[2]) * U(kT2[0]) + U(x[6]) * U(kT2[1]);
  const uint32_t tmp3 = U(x[2]) * U(kT3[0]) + U(x[6]) * U(kT3[1]);
  // The rounding bias is folded into the even terms, so each of the eight outputs receives it
  // exactly once.
  const uint32_t t10 = tmp0 + tmp3 + U(kBias), t13 = tmp0 - tmp3 + U(kBias);
  const uint32_t t11 = tmp1 + tmp2 + U(kBias), t12 = tmp1 - tmp2 + U(kBias);
  uint32_t o[4];
  for (int i = 0; i < 4; ++i)
    o[i] = U(x[7]) * U(kOdd[i][0]) + U(x[5]) * U(kOdd[i][1]) + U(x[3]) * U(kOdd[i][2]) +
           U(x[1]) * U(kOdd[i][3]);
  // Each output pairs an even term with an odd one: kOdd row 3 belongs to outputs 0 and 7, and row
  // 0 to outputs 3 and 4.
  out[0] = Sra(t10 + o[3], kShift);
  out[7] = Sra(t10 - o[3], kShift);
  out[1] = Sra(t11 + o[2], kShift);
  out[6] = Sra(t11 - o[2], kShift);
  out[2] = Sra(t12 + o[1], kShift);
  out[5] = Sra(t12 - o[1], kShift);
  out[3] = Sra(t13 + o[0], kShift);
  out[4] = Sra(t13 - o[0], kShift);
}

inline int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

struct Sse2 {
  using Reg = __m128i;
  static Reg Set32(int32_t v) { return _mm_set1_epi32(v); }
  static Reg Unpack16(Reg a, Reg b, int hi) {
    return hi ? _mm_unpackhi_epi16(a, b) : _mm_unpacklo_epi16(a, b);
  }
  static Reg Unpack32(Reg a, Reg b, int hi) {
    return hi ? _mm_unpackhi_epi32(a, b) : _mm_unpacklo_epi32(a, b);
  }
  static Reg Unpack64(Reg a, Reg b, int hi) {
    return hi ? _mm_unpackhi_epi64(a, b) : _mm_unpacklo_epi64(a, b);
  }
  static Reg Madd(Reg a, Reg b) { return _mm_madd_epi16(a, b); }
  static Reg Add(Reg a, Reg b) { return _mm_add_epi32(a, b); }
  static Reg Sub(Reg a, Reg b) { return _mm_sub_epi32(a, b); }
  static Reg Sra(Reg a, int n) { return _mm_sra_epi32(a, _mm_cvtsi32_si128(n)); }
  static Reg Packs32(Reg a, Reg b) { return _mm_packs_epi32(a, b); }
};

}  // namespace

void InvDct8x8Scalar(const int16_t* coef, const uint16_t* qt, uint8_t* dst, int32_t step) {
  int32_t ws[64];
  for (int c = 0; c < 8; ++c) {
    int32_t x[8], y[8];
    for (int k = 0; k < 8; ++k)
      x[k] = static_cast<int16_t>(static_cast<uint16_t>(coef[k * 8 + c] * qt[k * 8 + c]));
    Pass1D<idct::kShift1, idct::kBias1>(x, y);
    // Saturating to int16 here matches the signed 32-to-16 pack that the SIMD kernels apply
    // between passes.
    for (int k = 0; k < 8; ++k) ws[k * 8 + c] = Clamp(y[k], -32768, 32767);
  }
  for (int r = 0; r < 8; ++r) {
    int32_t y[8];
    Pass1D<idct::kShift2, idct::kBias2>(ws + r * 8, y);
    // kBias2 already contains the +128 level shift, so only the clamp to 0..255 remains.
    for (int c = 0; c < 8; ++c) dst[r * step + c] = static_cast<uint8_t>(Clamp(y[c], 0, 255));
  }
}

void InvDct8x8x2Scalar(const int16_t* coef0, const int16_t* coef1, const uint16_t* qt,
                       uint8_t* dst0, uint8_t* dst1, int32_t step) {
  InvDct8x8Scalar(coef0, qt, dst0, step);
  InvDct8x8Scalar(coef1, qt, dst1, step);
}

void InvDct8x8Sse2(const int16_t* coef, const uint16_t* qt, uint8_t* dst, int32_t step) {
  __m128i x[8];
  for (int k = 0; k < 8; ++k)
    x[k] = _mm_mullo_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + k * 8)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(qt + k * 8)));
  idct::Kernel<Sse2>::Run(x);
  for (int k = 0; k < 8; k += 2) {
    // Unsigned saturation clamps to 0..255. Row k fills the low 8 bytes and row k+1 the high 8
    // bytes.
    const __m128i p = _mm_packus_epi16(x[k], x[k + 1]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + k * step), p);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (k + 1) * step), _mm_srli_si128(p, 8));
  }
}

void InvDct8x8x2Sse2(const int16_t* coef0, const int16_t* coef1, const uint16_t* qt,
                     uint8_t* dst0, uint8_t* dst1, int32_t step) {
  InvDct8x8Sse2(coef0, qt, dst0, step);
  InvDct8x8Sse2(coef1, qt, dst1, step);
}

// Writes the same value to all 64 samples, row by row, step bytes apart.
void InvDctFillDc(uint8_t value, uint8_t* dst, int32_t step) {
  for (int r = 0; r < 8; ++r) std::memset(dst + r * step, value, 8);
}

}  // namespace zyk::tiles::prim
