// AVX2 inverse DCT: two blocks at once, one per 128-bit lane.
#include <immintrin.h>

#include "tiles/primitives/inv_dct.h"
#include "tiles/primitives/inv_dct_simd.h"

namespace zyk::tiles::prim {

namespace {

// Adapter of AVX2 intrinsics for idct::Kernel. Each operation stays within its 128-bit lane, so
// each lane runs one block.
struct Avx2 {
  using Reg = __m256i;
  static Reg Set32(int32_t v) { return _mm256_set1_epi32(v); }
  static Reg Unpack16(Reg a, Reg b, int hi) {
    return hi ? _mm256_unpackhi_epi16(a, b) : _mm256_unpacklo_epi16(a, b);
  }
  static Reg Unpack32(Reg a, Reg b, int hi) {
    return hi ? _mm256_unpackhi_epi32(a, b) : _mm256_unpacklo_epi32(a, b);
  }
  static Reg Unpack64(Reg a, Reg b, int hi) {
    return hi ? _mm256_unpackhi_epi64(a, b) : _mm256_unpacklo_epi64(a, b);
  }
  static Reg Madd(Reg a, Reg b) { return _mm256_madd_epi16(a, b); }
  static Reg Add(Reg a, Reg b) { return _mm256_add_epi32(a, b); }
  static Reg Sub(Reg a, Reg b) { return _mm256_sub_epi32(a, b); }
  // Every 32-bit element shifts by the same count, which is taken from the low 64 bits of an xmm
  // register.
  static Reg Sra(Reg a, int n) { return _mm256_sra_epi32(a, _mm_cvtsi32_si128(n)); }
  static Reg Packs32(Reg a, Reg b) { return _mm256_packs_epi32(a, b); }
};

}  // namespace

void InvDct8x8x2Avx2(const int16_t* coef0, const int16_t* coef1, const uint16_t* qt,
                     uint8_t* dst0, uint8_t* dst1, int32_t step) {
  __m256i x[8];
  for (int k = 0; k < 8; ++k) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef0 + k * 8));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef1 + k * 8));
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qt + k * 8));
    // Row k of coef0 goes to the low lane and row k of coef1 to the high lane. Both lanes multiply
    // by the same broadcast table row, keeping the low 16 bits of each product.
    x[k] = _mm256_mullo_epi16(_mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1),
                              _mm256_broadcastsi128_si256(q));
  }
  idct::Kernel<Avx2>::Run(x);
  for (int k = 0; k < 8; k += 2) {
    const __m256i p = _mm256_packus_epi16(x[k], x[k + 1]);  // per lane: row k, row k+1
    // Saturation clamps samples to 0..255. lo holds block 0's rows k and k+1 and hi holds block
    // 1's, and each register is shifted down 8 bytes before its second store.
    const __m128i lo = _mm256_castsi256_si128(p);
    const __m128i hi = _mm256_extracti128_si256(p, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst0 + k * step), lo);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst0 + (k + 1) * step), _mm_srli_si128(lo, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst1 + k * step), hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst1 + (k + 1) * step), _mm_srli_si128(hi, 8));
  }
}

}  // namespace zyk::tiles::prim
