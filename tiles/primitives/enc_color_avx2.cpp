// AVX2 version of the encoder colour conversion: 8 pixels per register.
#include <immintrin.h>

#include "tiles/primitives/enc_color.h"

namespace zyk::tiles::prim {

using namespace ycc_fwd;

namespace {

struct Coefs {
  __m256i even, odd, bias;
  // Each 32-bit lane pairs the coefficients of byte positions 0 and 2 (even) or 1 and 3 (odd),
  // with the lower position in the low half, for madd.
  Coefs(const ByteCoefs& k, int32_t bias_n)
      : even(_mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(k.c[2]) << 16) |
                                                    (static_cast<uint32_t>(k.c[0]) & 0xFFFF)))),
        odd(_mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(k.c[3]) << 16) |
                                                   (static_cast<uint32_t>(k.c[1]) & 0xFFFF)))),
        bias(_mm256_set1_epi32(bias_n)) {}
};

inline __m256i Apply(__m256i e, __m256i o, const Coefs& k) {
  return _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(e, k.even), _mm256_madd_epi16(o, k.odd)),
                          k.bias);
}
inline __m256i Even(__m256i v) { return _mm256_and_si256(v, _mm256_set1_epi32(0x00FF00FF)); }
inline __m256i Odd(__m256i v) { return _mm256_srli_epi16(v, 8); }
// 32 bytes, that is 8 pixels.
inline __m256i Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// 8 int32 (shifted) -> 8 bytes.
template <int kShift>
inline void Store8(uint8_t* p, __m256i v) {
  // The two 128-bit halves are packed low then high, so the 8 bytes stay in pixel order; kShift 0
  // serves the K plane.
  v = _mm256_srai_epi32(v, kShift);
  const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  // packus clamps to 0..255 as Sample does; only the low 8 bytes are written.
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(w, w));
}

// Pixel pairs of a and b (8 pixels each) summed, in pixel order: lane i = pair i.
inline __m256i PairSum(__m256i a, __m256i b) {
  const __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
  // 16-bit adds, because each lane holds two channel sums of at most 1020.
  const __m256i s = _mm256_add_epi16(_mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                                     _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
  // shuffle_ps works per 128-bit lane: pairs arrive as 0 1 4 5 | 2 3 6 7.
  return _mm256_permutevar8x32_epi32(s, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
}

template <int kChromaShift>
void Chroma(const uint8_t* const* rows, int32_t nrows, int32_t npix, int32_t hf, int32_t vf,
            const Coefs& cb, const Coefs& cr, const PlaneOut& out) {
  for (int32_t c = 0; c < nrows / vf; ++c) {
    const uint8_t* r0 = rows[c * vf];
    // Same row as r0 when vf is 1, and then not read.
    const uint8_t* r1 = rows[c * vf + vf - 1];
    uint8_t* ocb = out.cb + c * out.c_step;
    uint8_t* ocr = out.cr + c * out.c_step;
    // Reads r0 only, relying on vf being 1 whenever hf is 1; one load covers 8 pixels.
    if (hf == 1) {
      for (int32_t x = 0; x < npix; x += 8) {
        const __m256i a = Load(r0 + 4 * x);
        Store8<kChromaShift>(ocb + x, Apply(Even(a), Odd(a), cb));
        Store8<kChromaShift>(ocr + x, Apply(Even(a), Odd(a), cr));
      }
      continue;
    }
    // Two loads of 8 pixels, summed vertically when vf is 2, pair into 8 samples stored at x / 2.
    for (int32_t x = 0; x < npix; x += 16) {
      __m256i e[2], o[2];
      for (int i = 0; i < 2; ++i) {
        __m256i v = Load(r0 + 4 * x + 32 * i);
        e[i] = Even(v);
        o[i] = Odd(v);
        if (vf == 2) {
          v = Load(r1 + 4 * x + 32 * i);
          e[i] = _mm256_add_epi16(e[i], Even(v));
          o[i] = _mm256_add_epi16(o[i], Odd(v));
        }
      }
      const __m256i es = PairSum(e[0], e[1]), os = PairSum(o[0], o[1]);
      Store8<kChromaShift>(ocb + x / 2, Apply(es, os, cb));
      Store8<kChromaShift>(ocr + x / 2, Apply(es, os, cr));
    }
  }
}

}  // namespace

void ToYccAvx2(const uint8_t* const* rows, int32_t nrows, int32_t npix, const PixelOrder& o,
               int32_t hf, int32_t vf, const PlaneOut& out) {
  const int n = hf * vf;
  const ByteCoefs ky = MakeCoefs(kY, o, LumaBias());
  // Y uses ky.bias, which for inverted input includes 255 x the coefficient sum.
  const Coefs y(ky, ky.bias);
  for (int32_t r = 0; r < nrows; ++r) {
    const uint8_t* src = rows[r];
    uint8_t* oy = out.y + r * out.y_step;
    int32_t x = 0;
    // 16 pixels a step. Since npix is a multiple of 8, at most one 8-pixel step is left for the
    // loop below.
    for (; x + 16 <= npix; x += 16) {
      const __m256i a = Load(src + 4 * x), b = Load(src + 4 * x + 32);
      const __m256i ya = _mm256_srai_epi32(Apply(Even(a), Odd(a), y), kShift);
      const __m256i yb = _mm256_srai_epi32(Apply(Even(b), Odd(b), y), kShift);
      // packs_epi32 works per 128-bit lane, giving quarters ya0-3, yb0-3, ya4-7, yb4-7. 0xD8
      // reorders them to 0, 2, 1, 3, which is ya0-7 then yb0-7.
      const __m256i w = _mm256_permute4x64_epi64(_mm256_packs_epi32(ya, yb), 0xD8);
      // The final pack of the two halves yields 16 luma bytes in pixel order.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(oy + x),
                       _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1)));
      if (o.with_k) {
        // Byte 3 of each pixel is shifted down and stored unscaled.
        Store8<0>(out.k + r * out.y_step + x, _mm256_srli_epi32(a, 24));
        Store8<0>(out.k + r * out.y_step + x + 8, _mm256_srli_epi32(b, 24));
      }
    }
    for (; x < npix; x += 8) {
      const __m256i a = Load(src + 4 * x);
      Store8<kShift>(oy + x, Apply(Even(a), Odd(a), y));
      if (o.with_k) Store8<0>(out.k + r * out.y_step + x, _mm256_srli_epi32(a, 24));
    }
  }
  const ByteCoefs kcb = MakeCoefs(kCb, o, 0), kcr = MakeCoefs(kCr, o, 0);
  // The inversion term of a chroma row is 255 x 0, so only ChromaBias scales with the pixel count
  // n.
  const Coefs cb(kcb, kcb.bias + ChromaBias(n)), cr(kcr, kcr.bias + ChromaBias(n));
  // Shift 15, 16 or 17 divides the 1-, 2- or 4-pixel sum.
  if (n == 1) Chroma<kShift>(rows, nrows, npix, hf, vf, cb, cr, out);
  else if (n == 2) Chroma<kShift + 1>(rows, nrows, npix, hf, vf, cb, cr, out);
  else Chroma<kShift + 2>(rows, nrows, npix, hf, vf, cb, cr, out);
}

}  // namespace zyk::tiles::prim
