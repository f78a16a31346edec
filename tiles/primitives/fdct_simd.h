// The forward DCT and quantisation over 16-bit lanes, written once for SSE2 (one block per
// register set) and AVX2 (two blocks, one per 128-bit lane: every operation here stays inside
// its lane). Included only by the files that build those versions; V supplies the intrinsics.
#pragma once

#include <cstdint>

#include "tiles/primitives/fdct.h"

namespace zyk::tiles::prim::fdct {

template <class V>
struct Kernel {
  using R = typename V::Reg;

  static R Pair(int32_t a, int32_t b) {
    return V::Set32(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16) |
                                         static_cast<uint16_t>(a)));
  }

  static void Transpose(R x[8]) {
    const R a0 = V::Lo16(x[0], x[1]), a1 = V::Hi16(x[0], x[1]);
    const R a2 = V::Lo16(x[2], x[3]), a3 = V::Hi16(x[2], x[3]);
    const R a4 = V::Lo16(x[4], x[5]), a5 = V::Hi16(x[4], x[5]);
    const R a6 = V::Lo16(x[6], x[7]), a7 = V::Hi16(x[6], x[7]);
    const R b0 = V::Lo32(a0, a2), b1 = V::Hi32(a0, a2), b2 = V::Lo32(a1, a3), b3 = V::Hi32(a1, a3);
    const R b4 = V::Lo32(a4, a6), b5 = V::Hi32(a4, a6), b6 = V::Lo32(a5, a7), b7 = V::Hi32(a5, a7);
    x[0] = V::Lo64(b0, b4); x[1] = V::Hi64(b0, b4);
    x[2] = V::Lo64(b1, b5); x[3] = V::Hi64(b1, b5);
    x[4] = V::Lo64(b2, b6); x[5] = V::Hi64(b2, b6);
    x[6] = V::Lo64(b3, b7); x[7] = V::Hi64(b3, b7);
  }

  // a*ka + b*kb per lane in 32 bits, descaled by n and packed back to 16 bits.
  template <int n>
  static R Rotate(R a, R b, R k) {
    const R bias = V::Set32(1 << (n - 1));
    const R lo = V::template Sra32<n>(V::Add32(V::Madd(V::Lo16(a, b), k), bias));
    const R hi = V::template Sra32<n>(V::Add32(V::Madd(V::Hi16(a, b), k), bias));
    return V::Packs32(lo, hi);
  }
  template <int n>
  static R Rotate4(R a, R b, R kab, R c, R d, R kcd) {
    const R bias = V::Set32(1 << (n - 1));
    const R lo = V::Add32(V::Add32(V::Madd(V::Lo16(a, b), kab), V::Madd(V::Lo16(c, d), kcd)), bias);
    const R hi = V::Add32(V::Add32(V::Madd(V::Hi16(a, b), kab), V::Madd(V::Hi16(c, d), kcd)), bias);
    return V::Packs32(V::template Sra32<n>(lo), V::template Sra32<n>(hi));
  }

  // One 1-D pass over x[0..7] (lanes independent) into y[0..7].
  template <bool kPass2>
  static void Pass(const R x[8], R y[8]) {
    constexpr int kShift = kPass2 ? kConstBits + kPass1Bits : kConstBits - kPass1Bits;
    const R tmp0 = V::Add16(x[0], x[7]), tmp7 = V::Sub16(x[0], x[7]);
    const R tmp1 = V::Add16(x[1], x[6]), tmp6 = V::Sub16(x[1], x[6]);
    const R tmp2 = V::Add16(x[2], x[5]), tmp5 = V::Sub16(x[2], x[5]);
    const R tmp3 = V::Add16(x[3], x[4]), tmp4 = V::Sub16(x[3], x[4]);
    const R tmp10 = V::Add16(tmp0, tmp3), tmp13 = V::Sub16(tmp0, tmp3);
    const R tmp11 = V::Add16(tmp1, tmp2), tmp12 = V::Sub16(tmp1, tmp2);
    if (kPass2) {
      // (tmp10 +- tmp11) may pass 16 bits before the descale: sum in 32.
      y[0] = Rotate<kPass1Bits>(tmp10, tmp11, Pair(1, 1));
      y[4] = Rotate<kPass1Bits>(tmp10, tmp11, Pair(1, -1));
    } else {
      y[0] = V::template Shl16<kPass1Bits>(V::Add16(tmp10, tmp11));
      y[4] = V::template Shl16<kPass1Bits>(V::Sub16(tmp10, tmp11));
    }
    y[2] = Rotate<kShift>(tmp12, tmp13, Pair(kEven2[0], kEven2[1]));
    y[6] = Rotate<kShift>(tmp12, tmp13, Pair(kEven6[0], kEven6[1]));
    for (int o = 0; o < 4; ++o) {
      y[2 * o + 1] = Rotate4<kShift>(tmp4, tmp5, Pair(kOdd[o][0], kOdd[o][1]), tmp6, tmp7,
                                     Pair(kOdd[o][2], kOdd[o][3]));
    }
  }

  static R Quantize(R c, R recip, R corr, R scale) {
    const R sign = V::template Sra16<15>(c);
    R a = V::Sub16(V::Xor(c, sign), sign);  // |c|
    a = V::Add16(a, corr);
    a = V::MulhiU16(V::MulhiU16(a, recip), scale);
    return V::Sub16(V::Xor(a, sign), sign);
  }

  static void Run(const uint8_t* src0, const uint8_t* src1, int32_t step, const QuantFwdTable* qt0,
                  const QuantFwdTable* qt1, int16_t* coef0, int16_t* coef1) {
    R x[8], y[8];
    for (int r = 0; r < 8; ++r) x[r] = V::LoadSamples(src0 + r * step, src1 + r * step);
    Transpose(x);  // x[n]: sample n of every row
    Pass<false>(x, y);
    Transpose(y);  // y[r]: row r of the row transforms
    Pass<true>(y, x);
    for (int m = 0; m < 8; ++m) {
      const int off = 8 * m;
      const R q = Quantize(x[m], V::LoadTable(qt0->recip + off, qt1->recip + off),
                           V::LoadTable(qt0->corr + off, qt1->corr + off),
                           V::LoadTable(qt0->scale + off, qt1->scale + off));
      V::Store(coef0 + off, coef1 + off, q);
    }
  }
};

}  // namespace zyk::tiles::prim::fdct
