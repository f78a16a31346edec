// AVX2 forward DCT: two blocks at once, one per 128-bit lane.
#include <immintrin.h>

#include "tiles/primitives/fdct.h"
#include "tiles/primitives/fdct_simd.h"

namespace zyk::tiles::prim {
namespace {

// Adapter of AVX2 intrinsics for fdct::Kernel. The low 128-bit lane holds the first block and the
// high lane the second, and every operation here acts lane by lane.
struct Avx2 {
  using Reg = __m256i;
  static Reg LoadSamples(const uint8_t* a, const uint8_t* b) {
    const __m128i va = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
    const __m128i vb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b));
    // The row of a goes to bytes 0..7 and the row of b to bytes 8..15, so after widening lane 0
    // carries a's eight samples and lane 1 carries b's.
    const Reg v = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(va, vb));
    return _mm256_sub_epi16(v, _mm256_set1_epi16(128));
  }
  // Aligned loads, so both tables need 16-byte aligned rows. qt0's row fills the low lane and
  // qt1's row the high lane.
  static Reg LoadTable(const uint16_t* a, const uint16_t* b) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(a))),
        _mm_load_si128(reinterpret_cast<const __m128i*>(b)), 1);
  }
  // The low lane's eight coefficients go to a and the high lane's to b, using unaligned stores.
  static void Store(int16_t* a, int16_t* b, Reg v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b), _mm256_extracti128_si256(v, 1));
  }
  static Reg Set32(int32_t v) { return _mm256_set1_epi32(v); }
  static Reg Add16(Reg a, Reg b) { return _mm256_add_epi16(a, b); }
  static Reg Sub16(Reg a, Reg b) { return _mm256_sub_epi16(a, b); }
  template <int n> static Reg Shl16(Reg a) { return _mm256_slli_epi16(a, n); }
  template <int n> static Reg Sra16(Reg a) { return _mm256_srai_epi16(a, n); }
  static Reg Add32(Reg a, Reg b) { return _mm256_add_epi32(a, b); }
  template <int n> static Reg Sra32(Reg a) { return _mm256_srai_epi32(a, n); }
  static Reg Madd(Reg a, Reg b) { return _mm256_madd_epi16(a, b); }
  static Reg Packs32(Reg a, Reg b) { return _mm256_packs_epi32(a, b); }
  static Reg Lo16(Reg a, Reg b) { return _mm256_unpacklo_epi16(a, b); }
  static Reg Hi16(Reg a, Reg b) { return _mm256_unpackhi_epi16(a, b); }
  static Reg Lo32(Reg a, Reg b) { return _mm256_unpacklo_epi32(a, b); }
  static Reg Hi32(Reg a, Reg b) { return _mm256_unpackhi_epi32(a, b); }
  static Reg Lo64(Reg a, Reg b) { return _mm256_unpacklo_epi64(a, b); }
  static Reg Hi64(Reg a, Reg b) { return _mm256_unpackhi_epi64(a, b); }
  static Reg Xor(Reg a, Reg b) { return _mm256_xor_si256(a, b); }
  static Reg MulhiU16(Reg a, Reg b) { return _mm256_mulhi_epu16(a, b); }
};

}  // namespace

void FwdDct2Avx2(const uint8_t* src0, const uint8_t* src1, int32_t step, const QuantFwdTable* qt0,
                 const QuantFwdTable* qt1, int16_t* coef0, int16_t* coef1) {
  // Each lane codes its own block with its own table, so the outputs of the two blocks are
  // independent.
  fdct::Kernel<Avx2>::Run(src0, src1, step, qt0, qt1, coef0, coef1);
}

}  // namespace zyk::tiles::prim
