// Scalar reference and SSE2 version of the encoder colour conversion.
#include <emmintrin.h>

#include "tiles/primitives/enc_color.h"

namespace zyk::tiles::prim {

using namespace ycc_fwd;

namespace {
// Only n = 1, 2 or 4 occur; any other value gives 0.
inline int Log2(int n) { return n == 4 ? 2 : (n == 2 ? 1 : 0); }
// Pure blue or red gives chroma 255.5, which rounds to 256: limited as the SIMD packs limit it.
inline uint8_t Sample(int32_t v) { return static_cast<uint8_t>(v > 255 ? 255 : v); }
}  // namespace

void ToYccScalar(const uint8_t* const* rows, int32_t nrows, int32_t npix, const PixelOrder& o,
                 int32_t hf, int32_t vf, const PlaneOut& out) {
  // Reads R, G and B by the pixel order. With invert, the bytes are C, M and Y, and each becomes
  // 255 minus itself.
  auto rgb = [&o](const uint8_t* p, int32_t v[3]) {
    v[0] = p[o.r];
    v[1] = p[o.g];
    v[2] = p[o.b];
    if (o.invert)
      for (int i = 0; i < 3; ++i) v[i] = 255 - v[i];
  };
  for (int32_t r = 0; r < nrows; ++r) {
    for (int32_t x = 0; x < npix; ++x) {
      const uint8_t* p = rows[r] + 4 * x;
      int32_t v[3];
      rgb(p, v);
      // Adding 2^14 before the 15-bit shift rounds to nearest: white gives (255 * 32768 + 16384)
      // >> 15 = 255.
      out.y[r * out.y_step + x] =
          static_cast<uint8_t>((kY[0] * v[0] + kY[1] * v[1] + kY[2] * v[2] + LumaBias()) >> kShift);
      // K is copied as stored, without the inversion.
      if (o.with_k) out.k[r * out.y_step + x] = p[3];
    }
  }
  const int n = hf * vf;
  // Dividing the n-pixel sum by n folds into the shift, so n = 4 gives 17.
  const int shift = kShift + Log2(n);
  // With vf = 2, an odd last row produces no chroma.
  for (int32_t cr = 0; cr < nrows / vf; ++cr) {
    for (int32_t cx = 0; cx < npix / hf; ++cx) {
      int32_t s[3] = {0, 0, 0};
      for (int dy = 0; dy < vf; ++dy)
        for (int dx = 0; dx < hf; ++dx) {
          int32_t v[3];
          rgb(rows[cr * vf + dy] + 4 * (cx * hf + dx), v);
          for (int i = 0; i < 3; ++i) s[i] += v[i];
        }
      // Only the upper limit is needed. The lowest result, for R = G = 255 and B = 0, is (-16384 *
      // 255 + 4194304 + 16384) >> 15 = 1.
      out.cb[cr * out.c_step + cx] =
          Sample((kCb[0] * s[0] + kCb[1] * s[1] + kCb[2] * s[2] + ChromaBias(n)) >> shift);
      out.cr[cr * out.c_step + cx] =
          Sample((kCr[0] * s[0] + kCr[1] * s[1] + kCr[2] * s[2] + ChromaBias(n)) >> shift);
    }
  }
}

namespace {

// Coefficients of one output for the even bytes (0, 2) and the odd bytes (1, 3) of a pixel, as
// 16-bit pairs for pmaddwd, and the bias.
struct Sse2Coefs {
  __m128i even, odd, bias;
  // Each 32-bit lane holds two 16-bit coefficients, the lower byte position in the low half.
  // Masking with 0xFFFF stops a negative low coefficient from filling the high half.
  Sse2Coefs(const ByteCoefs& k, int32_t bias_n)
      : even(_mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(k.c[2]) << 16) |
                                                 (static_cast<uint32_t>(k.c[0]) & 0xFFFF)))),
        odd(_mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(k.c[3]) << 16) |
                                                (static_cast<uint32_t>(k.c[1]) & 0xFFFF)))),
        bias(_mm_set1_epi32(bias_n)) {}
};

// pmaddwd per pixel lane gives byte0*c0 + byte2*c2 + byte1*c1 + byte3*c3, plus the bias. Lanes
// holding sums of up to 4 pixels work the same way.
inline __m128i Apply(__m128i e, __m128i o, const Sse2Coefs& k) {
  return _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(e, k.even), _mm_madd_epi16(o, k.odd)), k.bias);
}

// Even keeps bytes 0 and 2 of each pixel, and Odd below takes bytes 1 and 3, each in its own
// 16-bit half.
inline __m128i Even(__m128i v) { return _mm_and_si128(v, _mm_set1_epi32(0x00FF00FF)); }
inline __m128i Odd(__m128i v) { return _mm_srli_epi16(v, 8); }

// Pixel pairs of a and b (4 pixels each) summed: lanes (a0+a1, a2+a3, b0+b1, b2+b3).
inline __m128i PairSum(__m128i a, __m128i b) {
  const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
  // Adds 16-bit halves because each lane holds two channel sums of at most 4 x 255 = 1020, so
  // nothing carries across.
  return _mm_add_epi16(_mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                       _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
}

inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

template <int kShift>
inline __m128i Pack8(__m128i a, __m128i b) {  // 8 int32 -> 8 bytes in the low half
  // packs then packus clamps to 0..255, matching Sample. The eight bytes appear twice, and only
  // the low copy is stored.
  const __m128i w = _mm_packs_epi32(_mm_srai_epi32(a, kShift), _mm_srai_epi32(b, kShift));
  return _mm_packus_epi16(w, w);
}

template <int kChromaShift>
void Chroma(const uint8_t* const* rows, int32_t nrows, int32_t npix, int32_t hf, int32_t vf,
            const Sse2Coefs& cb, const Sse2Coefs& cr, const PlaneOut& out) {
  for (int32_t c = 0; c < nrows / vf; ++c) {
    const uint8_t* r0 = rows[c * vf];
    const uint8_t* r1 = rows[c * vf + vf - 1];
    uint8_t* ocb = out.cb + c * out.c_step;
    uint8_t* ocr = out.cr + c * out.c_step;
    // This branch reads r0 alone, so it relies on vf being 1 whenever hf is 1.
    if (hf == 1) {
      for (int32_t x = 0; x < npix; x += 8) {
        const __m128i a = Load(r0 + 4 * x), b = Load(r0 + 4 * x + 16);
        Store8(ocb + x, Pack8<kChromaShift>(Apply(Even(a), Odd(a), cb), Apply(Even(b), Odd(b), cb)));
        Store8(ocr + x, Pack8<kChromaShift>(Apply(Even(a), Odd(a), cr), Apply(Even(b), Odd(b), cr)));
      }
      continue;
    }
    // Takes 16 pixels per step with four loads, summed in pairs into 8 samples stored at x / 2.
    for (int32_t x = 0; x < npix; x += 16) {
      __m128i e[4], o[4];
      for (int i = 0; i < 4; ++i) {
        __m128i v = Load(r0 + 4 * x + 16 * i);
        e[i] = Even(v);
        o[i] = Odd(v);
        // Vertical sums come first, so PairSum then forms the 2x2 totals.
        if (vf == 2) {
          v = Load(r1 + 4 * x + 16 * i);
          e[i] = _mm_add_epi16(e[i], Even(v));
          o[i] = _mm_add_epi16(o[i], Odd(v));
        }
      }
      const __m128i e01 = PairSum(e[0], e[1]), o01 = PairSum(o[0], o[1]);
      const __m128i e23 = PairSum(e[2], e[3]), o23 = PairSum(o[2], o[3]);
      Store8(ocb + x / 2, Pack8<kChromaShift>(Apply(e01, o01, cb), Apply(e23, o23, cb)));
      Store8(ocr + x / 2, Pack8<kChromaShift>(Apply(e01, o01, cr), Apply(e23, o23, cr)));
    }
  }
}

}  // namespace

void ToYccSse2(const uint8_t* const* rows, int32_t nrows, int32_t npix, const PixelOrder& o,
               int32_t hf, int32_t vf, const PlaneOut& out) {
  const int n = hf * vf;
  // With invert, the bias already holds 255 x the coefficient sum, so Y is that of 255 minus each
  // byte.
  const Sse2Coefs y(MakeCoefs(kY, o, LumaBias()), MakeCoefs(kY, o, LumaBias()).bias);
  for (int32_t r = 0; r < nrows; ++r) {
    const uint8_t* src = rows[r];
    uint8_t* oy = out.y + r * out.y_step;
    for (int32_t x = 0; x < npix; x += 8) {
      const __m128i a = Load(src + 4 * x), b = Load(src + 4 * x + 16);
      Store8(oy + x, Pack8<kShift>(Apply(Even(a), Odd(a), y), Apply(Even(b), Odd(b), y)));
      if (o.with_k) {
        // Shifting each pixel right by 24 leaves byte 3 alone in its lane.
        const __m128i k = _mm_packs_epi32(_mm_srli_epi32(a, 24), _mm_srli_epi32(b, 24));
        Store8(out.k + r * out.y_step + x, _mm_packus_epi16(k, k));
      }
    }
  }
  // For chroma the inversion term is 255 x 0, so only ChromaBias needs to grow with n.
  const Sse2Coefs cb(MakeCoefs(kCb, o, 0), MakeCoefs(kCb, o, 0).bias + ChromaBias(n));
  const Sse2Coefs cr(MakeCoefs(kCr, o, 0), MakeCoefs(kCr, o, 0).bias + ChromaBias(n));
  // Shift 15, 16 or 17 divides the 1-, 2- or 4-pixel sum.
  if (n == 1) Chroma<kShift>(rows, nrows, npix, hf, vf, cb, cr, out);
  else if (n == 2) Chroma<kShift + 1>(rows, nrows, npix, hf, vf, cb, cr, out);
  else Chroma<kShift + 2>(rows, nrows, npix, hf, vf, cb, cr, out);
}

}  // namespace zyk::tiles::prim
