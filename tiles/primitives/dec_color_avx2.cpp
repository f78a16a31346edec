// AVX2 row kernels: 16 pixels per step, the same integer steps as the scalar and SSE2 ones.
#include <immintrin.h>

#include <utility>

#include "tiles/primitives/dec_color.h"

namespace zyk::tiles::prim {

namespace {

// Zero-extends 16 bytes into 16 words spanning both 128-bit halves.
inline __m256i Load16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// 16 words to 32 bytes of interleaved (even, odd) pairs, in order.
inline void StorePairs(__m256i even, __m256i odd, uint8_t* out) {
  // AVX2 unpack and pack work within each 128-bit half. Unpacking splits the pairs across halves,
  // and packus, which also takes lo then hi per half, puts them back so the 32 bytes come out in
  // pair order.
  const __m256i lo = _mm256_unpacklo_epi16(even, odd);  // pairs 0-3 | 8-11
  const __m256i hi = _mm256_unpackhi_epi16(even, odd);  // pairs 4-7 | 12-15
  const __m256i p = _mm256_packus_epi16(lo, hi);        // bytes of pairs 0-7 | 8-15
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), p);
}

inline __m256i MulAdd(__m256i a, __m256i b, int16_t ka, int16_t kb) {
  const __m256i k = _mm256_set1_epi32(static_cast<int32_t>(
      (static_cast<uint32_t>(static_cast<uint16_t>(kb)) << 16) | static_cast<uint16_t>(ka)));
  const __m256i r = _mm256_set1_epi32(ycc::kRound);
  const __m256i lo = _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), k), r), ycc::kShift);
  const __m256i hi = _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), k), r), ycc::kShift);
  // packs works per half in the same way the unpacks split, so lane i ends in word i; saturation
  // to int16 never bites, since the largest term, about 128*29032 >> 14, stays within roughly
  // ±227.
  return _mm256_packs_epi32(lo, hi);  // back in lane order
}

// The results are merged by shift and or rather than by saturating packs, so each word must
// already be 0..255 or it would spill into its neighbour byte; this matches Clamp255.
inline __m256i Clamp(__m256i v) {
  return _mm256_min_epi16(_mm256_max_epi16(v, _mm256_setzero_si256()), _mm256_set1_epi16(255));
}

}  // namespace

void UpH2Avx2(const uint8_t* in, uint8_t* out, int32_t n) {
  int32_t i = 0;
  const __m256i one = _mm256_set1_epi16(1), two = _mm256_set1_epi16(2);
  for (; i + 16 <= n; i += 16) {
    const __m256i c = Load16(in + i);
    const __m256i c3 = _mm256_add_epi16(_mm256_add_epi16(c, c), c);
    const __m256i even =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(c3, Load16(in + i - 1)), one), 2);
    const __m256i odd =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(c3, Load16(in + i + 1)), two), 2);
    StorePairs(even, odd, out + 2 * i);
  }
  // The tail goes to the SSE2 kernel, which passes its own remainder to the scalar one, so all
  // paths give the same bytes.
  if (i < n) UpH2Sse2(in + i, out + 2 * i, n - i);
}

void UpH2V2Avx2(const uint8_t* near_row, const uint8_t* far_row, uint8_t* out, int32_t n) {
  int32_t i = 0;
  const __m256i seven = _mm256_set1_epi16(7), eight = _mm256_set1_epi16(8);
  auto colsum = [&](int32_t j) {
    const __m256i a = Load16(near_row + j);
    return _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(a, a), a), Load16(far_row + j));
  };
  for (; i + 16 <= n; i += 16) {
    const __m256i c = colsum(i);
    const __m256i c3 = _mm256_add_epi16(_mm256_add_epi16(c, c), c);
    const __m256i even =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(c3, colsum(i - 1)), eight), 4);
    const __m256i odd =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(c3, colsum(i + 1)), seven), 4);
    StorePairs(even, odd, out + 2 * i);
  }
  if (i < n) UpH2V2Sse2(near_row + i, far_row + i, out + 2 * i, n - i);
}

void YccToPixelsAvx2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* dst,
                     int32_t n, int32_t bpp, bool rgb) {
  int32_t i = 0;
  if (bpp == 4) {
    const __m256i c128 = _mm256_set1_epi16(128);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i keep = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
    for (; i + 16 <= n; i += 16) {
      const __m256i yy = Load16(y + i);
      const __m256i b_ = _mm256_sub_epi16(Load16(cb + i), c128);
      const __m256i r_ = _mm256_sub_epi16(Load16(cr + i), c128);
      __m256i b = Clamp(_mm256_add_epi16(yy, MulAdd(b_, zero, ycc::kCbB, 0)));
      const __m256i g = Clamp(_mm256_add_epi16(yy, MulAdd(b_, r_, ycc::kCbG, ycc::kCrG)));
      __m256i r = Clamp(_mm256_add_epi16(yy, MulAdd(zero, r_, 0, ycc::kCrR)));
      if (rgb) std::swap(b, r);
      // Each word of bg holds B in the low byte and G in the high byte; unpacking with R (high
      // byte zero) gives B,G,R,0 for each pixel.
      const __m256i bg = _mm256_or_si256(b, _mm256_slli_epi16(g, 8));
      const __m256i lo = _mm256_unpacklo_epi16(bg, r);  // pixels 0-3 | 8-11
      const __m256i hi = _mm256_unpackhi_epi16(bg, r);  // pixels 4-7 | 12-15
      __m256i* d = reinterpret_cast<__m256i*>(dst + 4 * i);
      // 0x20 joins the low halves of lo and hi, giving pixels 0-7; 0x31 joins the high halves,
      // giving 8-15.
      const __m256i p0 = _mm256_permute2x128_si256(lo, hi, 0x20);
      const __m256i p1 = _mm256_permute2x128_si256(lo, hi, 0x31);
      // Keeps the fourth byte of each destination pixel and ors in the three colour bytes.
      _mm256_storeu_si256(d, _mm256_or_si256(_mm256_and_si256(_mm256_loadu_si256(d), keep), p0));
      _mm256_storeu_si256(d + 1,
                          _mm256_or_si256(_mm256_and_si256(_mm256_loadu_si256(d + 1), keep), p1));
    }
  }
  // Takes the tail, and every pixel when bpp is 3.
  if (i < n) YccToPixelsSse2(y + i, cb + i, cr + i, dst + bpp * i, n - i, bpp, rgb);
}

}  // namespace zyk::tiles::prim
