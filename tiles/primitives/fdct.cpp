// Scalar reference of the forward DCT and quantisation, and the SSE2 versions.
#include "tiles/primitives/fdct.h"

#include <emmintrin.h>

#include "tiles/primitives/fdct_simd.h"

namespace zyk::tiles::prim {
namespace {

using namespace fdct;

// Rounds x / 2^n to the nearest integer, with ties going upward: Descale(6, 2) = (6 + 2) >> 2 = 2
// and Descale(5, 2) = (5 + 2) >> 2 = 1. n must be at least 1.
inline int32_t Descale(int32_t x, int n) { return (x + (1 << (n - 1))) >> n; }

// One 1-D transform of d[0], d[s], ... d[7s] in place. Pass 1 keeps kPass1Bits extra bits,
// pass 2 removes them.
template <bool kPass2>
void Transform1D(int32_t* d, int s) {
  // Symmetric sums feed the even outputs and differences feed the odd ones, so the 8-point
  // transform splits into two 4-point halves.
  const int32_t tmp0 = d[0] + d[7 * s], tmp7 = d[0] - d[7 * s];
  const int32_t tmp1 = d[1 * s] + d[6 * s], tmp6 = d[1 * s] - d[6 * s];
  const int32_t tmp2 = d[2 * s] + d[5 * s], tmp5 = d[2 * s] - d[5 * s];
  const int32_t tmp3 = d[3 * s] + d[4 * s], tmp4 = d[3 * s] - d[4 * s];
  const int32_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
  const int32_t tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
  // Pass 1 descales products by 11 bits, which leaves results scaled by 4 (kPass1Bits = 2). Pass 2
  // shifts by 15 to remove those 2 bits together with the 13 constant bits.
  const int shift = kPass2 ? kConstBits + kPass1Bits : kConstBits - kPass1Bits;
  if (kPass2) {
    d[0] = Descale(tmp10 + tmp11, kPass1Bits);
    d[4 * s] = Descale(tmp10 - tmp11, kPass1Bits);
  } else {
    // Outputs 0 and 4 need no multiplier. Pass 1 scales them by 4 to match the other outputs, and
    // pass 2 divides them back with rounding.
    d[0] = (tmp10 + tmp11) * (1 << kPass1Bits);
    d[4 * s] = (tmp10 - tmp11) * (1 << kPass1Bits);
  }
  // z1 is the rotation term shared by outputs 2 and 6.
  const int32_t z1 = (tmp12 + tmp13) * k0_541;
  d[2 * s] = Descale(z1 + tmp13 * k0_765, shift);
  d[6 * s] = Descale(z1 - tmp12 * k1_847, shift);

  // z5 is shared by all four odd outputs, and each of o1..o4 enters exactly two of them.
  const int32_t z5 = (tmp4 + tmp5 + tmp6 + tmp7) * k1_175;
  const int32_t o1 = -(tmp4 + tmp7) * k0_899, o2 = -(tmp5 + tmp6) * k2_562;
  const int32_t o3 = -(tmp4 + tmp6) * k1_961 + z5, o4 = -(tmp5 + tmp7) * k0_390 + z5;
  d[7 * s] = Descale(tmp4 * k0_298 + o1 + o3, shift);
  d[5 * s] = Descale(tmp5 * k2_053 + o2 + o4, shift);
  d[3 * s] = Descale(tmp6 * k3_072 + o2 + o3, shift);
  d[1 * s] = Descale(tmp7 * k1_501 + o1 + o4, shift);
}

// Adapter of SSE2 intrinsics for fdct::Kernel, with one block per register set. The second pointer
// of each load and store is ignored.
struct Sse2 {
  using Reg = __m128i;
  static Reg LoadSamples(const uint8_t* a, const uint8_t*) {
    // Eight samples are widened to 16 bits and level-shifted by 128 into -128..127.
    const Reg v = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                                    _mm_setzero_si128());
    return _mm_sub_epi16(v, _mm_set1_epi16(128));
  }
  static Reg LoadTable(const uint16_t* a, const uint16_t*) {
    // This is an aligned load, so each 8-entry row of the quantisation table must sit on a 16-byte
    // boundary.
    return _mm_load_si128(reinterpret_cast<const __m128i*>(a));
  }
  static void Store(int16_t* a, int16_t*, Reg v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a), v);
  }
  static Reg Set32(int32_t v) { return _mm_set1_epi32(v); }
  static Reg Set16(int16_t v) { return _mm_set1_epi16(v); }
  static Reg Add16(Reg a, Reg b) { return _mm_add_epi16(a, b); }
  static Reg Sub16(Reg a, Reg b) { return _mm_sub_epi16(a, b); }
  template <int n> static Reg Shl16(Reg a) { return _mm_slli_epi16(a, n); }
  template <int n> static Reg Sra16(Reg a) { return _mm_srai_epi16(a, n); }
  static Reg Add32(Reg a, Reg b) { return _mm_add_epi32(a, b); }
  template <int n> static Reg Sra32(Reg a) { return _mm_srai_epi32(a, n); }
  static Reg Madd(Reg a, Reg b) { return _mm_madd_epi16(a, b); }
  static Reg Packs32(Reg a, Reg b) { return _mm_packs_epi32(a, b); }
  static Reg Lo16(Reg a, Reg b) { return _mm_unpacklo_epi16(a, b); }
  static Reg Hi16(Reg a, Reg b) { return _mm_unpackhi_epi16(a, b); }
  static Reg Lo32(Reg a, Reg b) { return _mm_unpacklo_epi32(a, b); }
  static Reg Hi32(Reg a, Reg b) { return _mm_unpackhi_epi32(a, b); }
  static Reg Lo64(Reg a, Reg b) { return _mm_unpacklo_epi64(a, b); }
  static Reg Hi64(Reg a, Reg b) { return _mm_unpackhi_epi64(a, b); }
  static Reg Xor(Reg a, Reg b) { return _mm_xor_si128(a, b); }
  static Reg MulhiU16(Reg a, Reg b) { return _mm_mulhi_epu16(a, b); }
};

}  // namespace

// Rows are transformed first (stride 1), then columns (stride 8), in place in out.
void FwdDctRawScalar(const uint8_t* src, int32_t step, int32_t* out) {
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) out[r * 8 + c] = src[r * step + c] - 128;
  for (int r = 0; r < 8; ++r) Transform1D<false>(out + r * 8, 1);
  for (int c = 0; c < 8; ++c) Transform1D<true>(out + c, 8);
}

void FwdDctScalar(const uint8_t* src, int32_t step, const QuantFwdTable* qt, int16_t* coef) {
  int32_t d[64];
  FwdDctRawScalar(src, step, d);
  // Each coefficient is quantised in natural order with the table entries of its own position.
  for (int i = 0; i < 64; ++i) coef[i] = QuantizeOne(d[i], qt->recip[i], qt->corr[i], qt->scale[i]);
}

void FwdDct2Scalar(const uint8_t* src0, const uint8_t* src1, int32_t step,
                   const QuantFwdTable* qt0, const QuantFwdTable* qt1, int16_t* coef0,
                   int16_t* coef1) {
  FwdDctScalar(src0, step, qt0, coef0);
  FwdDctScalar(src1, step, qt1, coef1);
}

// Passing the same block twice suits the SSE2 adapter, which ignores the second pointer of each
// pair.
void FwdDctSse2(const uint8_t* src, int32_t step, const QuantFwdTable* qt, int16_t* coef) {
  fdct::Kernel<Sse2>::Run(src, src, step, qt, qt, coef, coef);
}

void FwdDct2Sse2(const uint8_t* src0, const uint8_t* src1, int32_t step, const QuantFwdTable* qt0,
                 const QuantFwdTable* qt1, int16_t* coef0, int16_t* coef1) {
  // Two separate one-block runs, because the SSE2 adapter cannot code two blocks side by side.
  fdct::Kernel<Sse2>::Run(src0, src0, step, qt0, qt0, coef0, coef0);
  fdct::Kernel<Sse2>::Run(src1, src1, step, qt1, qt1, coef1, coef1);
}

}  // namespace zyk::tiles::prim
