/*
 * Implements the scalar and SSE2 decoder row kernels, plus two scalar layout kernels. Each SSE2
 * kernel handles 8 input pixels per step in 16- or 32-bit lanes. It hands any remainder to its
 * scalar twin with offset pointers, so every byte matches the scalar result. Colour conversion
 * goes through ycc::Pixel in the scalar code and through MulAdd in SSE2, which reproduces the same
 * rounded fixed-point products.
 */
#include "tiles/primitives/dec_color.h"

#include <emmintrin.h>

#include <utility>

namespace zyk::tiles::prim {

void UpH2Scalar(const uint8_t* in, uint8_t* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const int32_t c = 3 * in[i];
    // Weights 3:1 toward the nearer neighbour, with rounding 1 for the left output and 2 for the
    // right; with in[0..2] = 10, 20, 40, i = 1 gives (60+10+1)>>2 = 17 and (60+40+2)>>2 = 25.
    out[2 * i] = static_cast<uint8_t>((c + in[i - 1] + 1) >> 2);
    out[2 * i + 1] = static_cast<uint8_t>((c + in[i + 1] + 2) >> 2);
  }
}

void UpH2V2Scalar(const uint8_t* near_row, const uint8_t* far_row, uint8_t* out, int32_t n) {
  auto colsum = [&](int32_t i) { return 3 * near_row[i] + far_row[i]; };
  for (int32_t i = 0; i < n; ++i) {
    const int32_t c = 3 * colsum(i);
    // Each output weights its four chroma samples 9:3:3:1 out of 16, rounded by 8 for the even
    // output and 7 for the odd.
    out[2 * i] = static_cast<uint8_t>((c + colsum(i - 1) + 8) >> 4);
    out[2 * i + 1] = static_cast<uint8_t>((c + colsum(i + 1) + 7) >> 4);
  }
}

void YccToPixelsScalar(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* dst,
                       int32_t n, int32_t bpp, bool rgb) {
  for (int32_t i = 0; i < n; ++i, dst += bpp) {
    uint8_t bgr[3];
    ycc::Pixel(y[i], cb[i], cr[i], bgr);
    // Pixel yields B,G,R; rgb only swaps bytes 0 and 2.
    dst[0] = bgr[rgb ? 2 : 0];
    dst[1] = bgr[1];
    dst[2] = bgr[rgb ? 0 : 2];
  }
}

namespace {

inline __m128i Load8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                           _mm_setzero_si128());
}

// (a*ka + b*kb + round) >> shift for 8 lanes of 16-bit a, b.
inline __m128i MulAdd(__m128i a, __m128i b, int16_t ka, int16_t kb) {
  // ka fills the low and kb the high 16 bits of each 32-bit lane, so madd of interleaved (a, b)
  // pairs gives a*ka + b*kb exactly like the scalar products; the arithmetic shift matches the
  // scalar >>.
  const __m128i k = _mm_set1_epi32(static_cast<int32_t>(
      (static_cast<uint32_t>(static_cast<uint16_t>(kb)) << 16) | static_cast<uint16_t>(ka)));
  const __m128i r = _mm_set1_epi32(ycc::kRound);
  const __m128i lo = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), k), r),
                                    ycc::kShift);
  const __m128i hi = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), k), r),
                                    ycc::kShift);
  return _mm_packs_epi32(lo, hi);
}

}  // namespace

void UpH2Sse2(const uint8_t* in, uint8_t* out, int32_t n) {
  int32_t i = 0;
  const __m128i one = _mm_set1_epi16(1), two = _mm_set1_epi16(2);
  for (; i + 8 <= n; i += 8) {
    const __m128i c = Load8(in + i);
    const __m128i c3 = _mm_add_epi16(_mm_add_epi16(c, c), c);
    // The largest sum, 4*255 + 2, fits easily in a 16-bit lane, so the logical shift gives the
    // scalar quotient.
    const __m128i even = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(c3, Load8(in + i - 1)), one), 2);
    const __m128i odd = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(c3, Load8(in + i + 1)), two), 2);
    const __m128i lo = _mm_unpacklo_epi16(even, odd), hi = _mm_unpackhi_epi16(even, odd);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_packus_epi16(lo, hi));
  }
  if (i < n) UpH2Scalar(in + i, out + 2 * i, n - i);
}

void UpH2V2Sse2(const uint8_t* near_row, const uint8_t* far_row, uint8_t* out, int32_t n) {
  int32_t i = 0;
  const __m128i seven = _mm_set1_epi16(7), eight = _mm_set1_epi16(8);
  auto colsum = [&](int32_t j) {
    const __m128i a = Load8(near_row + j);
    return _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(a, a), a), Load8(far_row + j));
  };
  for (; i + 8 <= n; i += 8) {
    const __m128i c = colsum(i);
    const __m128i c3 = _mm_add_epi16(_mm_add_epi16(c, c), c);
    // At most 16*255 + 8 = 4088 per lane, still inside 16 bits.
    const __m128i even = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(c3, colsum(i - 1)), eight), 4);
    const __m128i odd = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(c3, colsum(i + 1)), seven), 4);
    const __m128i lo = _mm_unpacklo_epi16(even, odd), hi = _mm_unpackhi_epi16(even, odd);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_packus_epi16(lo, hi));
  }
  if (i < n) UpH2V2Scalar(near_row + i, far_row + i, out + 2 * i, n - i);
}

void YccToPixelsSse2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* dst,
                     int32_t n, int32_t bpp, bool rgb) {
  int32_t i = 0;
  if (bpp == 4) {
    const __m128i c128 = _mm_set1_epi16(128);
    const __m128i zero = _mm_setzero_si128();
    const __m128i keep = _mm_set1_epi32(static_cast<int32_t>(0xFF000000u));
    for (; i + 8 <= n; i += 8) {
      const __m128i yy = Load8(y + i);
      const __m128i b_ = _mm_sub_epi16(Load8(cb + i), c128);
      const __m128i r_ = _mm_sub_epi16(Load8(cr + i), c128);
      const __m128i zero16 = _mm_setzero_si128();
      // A zero second operand leaves cb*kCbB alone; the sum with y may fall outside 0..255, and
      // packus on the next line clamps it just as Clamp255 does.
      __m128i b = _mm_add_epi16(yy, MulAdd(b_, zero16, ycc::kCbB, 0));
      const __m128i g = _mm_add_epi16(yy, MulAdd(b_, r_, ycc::kCbG, ycc::kCrG));
      __m128i r = _mm_add_epi16(yy, MulAdd(zero16, r_, 0, ycc::kCrR));
      if (rgb) std::swap(b, r);
      const __m128i b8 = _mm_packus_epi16(b, b), g8 = _mm_packus_epi16(g, g);
      const __m128i r8 = _mm_packus_epi16(r, r);
      // bg pairs B with G and rz pairs R with zero, so 16-bit interleaving gives B,G,R,0 per
      // pixel: pixels 0-3 from the low halves, 4-7 from the high.
      const __m128i bg = _mm_unpacklo_epi8(b8, g8), rz = _mm_unpacklo_epi8(r8, zero);
      __m128i* d = reinterpret_cast<__m128i*>(dst + 4 * i);
      const __m128i d0 = _mm_and_si128(_mm_loadu_si128(d), keep);
      const __m128i d1 = _mm_and_si128(_mm_loadu_si128(d + 1), keep);
      _mm_storeu_si128(d, _mm_or_si128(d0, _mm_unpacklo_epi16(bg, rz)));
      _mm_storeu_si128(d + 1, _mm_or_si128(d1, _mm_unpackhi_epi16(bg, rz)));
    }
  }
  // Takes the tail, and every pixel when bpp is 3.
  if (i < n) YccToPixelsScalar(y + i, cb + i, cr + i, dst + bpp * i, n - i, bpp, rgb);
}

void YcckToCmyk(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, const uint8_t* k,
                uint8_t* dst, int32_t n) {
  for (int32_t i = 0; i < n; ++i, dst += 4) {
    uint8_t bgr[3];
    ycc::Pixel(y[i], cb[i], cr[i], bgr);
    dst[0] = static_cast<uint8_t>(255 - bgr[2]);
    dst[1] = static_cast<uint8_t>(255 - bgr[1]);
    dst[2] = static_cast<uint8_t>(255 - bgr[0]);
    dst[3] = k[i];
  }
}

void PlanesToPixels(const uint8_t* const* planes, const int* order, int32_t nplanes,
                    uint8_t* dst, int32_t n, int32_t bpp) {
  // order[c] names the plane that fills byte c of each pixel.
  for (int32_t i = 0; i < n; ++i, dst += bpp)
    for (int32_t c = 0; c < nplanes; ++c) dst[c] = planes[order[c]][i];
}

}  // namespace zyk::tiles::prim
