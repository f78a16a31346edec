// The inverse DCT over 16-bit lanes, written once for SSE2 (one block per register set) and
// AVX2 (two blocks, one per 128-bit lane: every operation used here stays inside its lane).
// Included only by the files that build those versions; V supplies the intrinsics.
#pragma once

#include <cstdint>

#include "tiles/primitives/inv_dct_coeffs.h"

namespace zyk::tiles::prim::idct {

template <class V>
struct Kernel {
  using R = typename V::Reg;

  static R Pair(int16_t a, int16_t b) {
    return V::Set32(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16) |
                                         static_cast<uint16_t>(a)));
  }

  // One 1-D pass over x[0..7] (lanes independent), results saturated to 16 bits.
  template <int kShift, int32_t kBias>
  static void Pass(const R x[8], R y[8]) {
    const R k04p = Pair(1 << kConstBits, 1 << kConstBits);
    const R k04m = Pair(1 << kConstBits, -(1 << kConstBits));
    const R k2 = Pair(kT2[0], kT2[1]);
    const R k3 = Pair(kT3[0], kT3[1]);
    const R bias = V::Set32(kBias);
    R half[2][8];
    for (int h = 0; h < 2; ++h) {
      const R p04 = V::Unpack16(x[0], x[4], h);
      const R p26 = V::Unpack16(x[2], x[6], h);
      const R p75 = V::Unpack16(x[7], x[5], h);
      const R p31 = V::Unpack16(x[3], x[1], h);
      const R tmp0 = V::Madd(p04, k04p);
      const R tmp1 = V::Madd(p04, k04m);
      const R tmp2 = V::Madd(p26, k2);
      const R tmp3 = V::Madd(p26, k3);
      const R t10 = V::Add(V::Add(tmp0, tmp3), bias);
      const R t13 = V::Add(V::Sub(tmp0, tmp3), bias);
      const R t11 = V::Add(V::Add(tmp1, tmp2), bias);
      const R t12 = V::Add(V::Sub(tmp1, tmp2), bias);
      R o[4];
      for (int i = 0; i < 4; ++i)
        o[i] = V::Add(V::Madd(p75, Pair(kOdd[i][0], kOdd[i][1])),
                      V::Madd(p31, Pair(kOdd[i][2], kOdd[i][3])));
      half[h][0] = V::Sra(V::Add(t10, o[3]), kShift);
      half[h][7] = V::Sra(V::Sub(t10, o[3]), kShift);
      half[h][1] = V::Sra(V::Add(t11, o[2]), kShift);
      half[h][6] = V::Sra(V::Sub(t11, o[2]), kShift);
      half[h][2] = V::Sra(V::Add(t12, o[1]), kShift);
      half[h][5] = V::Sra(V::Sub(t12, o[1]), kShift);
      half[h][3] = V::Sra(V::Add(t13, o[0]), kShift);
      half[h][4] = V::Sra(V::Sub(t13, o[0]), kShift);
    }
    for (int k = 0; k < 8; ++k) y[k] = V::Packs32(half[0][k], half[1][k]);
  }

  static void Transpose(R r[8]) {
    const R a0 = V::Unpack16(r[0], r[1], 0), a1 = V::Unpack16(r[0], r[1], 1);
    const R a2 = V::Unpack16(r[2], r[3], 0), a3 = V::Unpack16(r[2], r[3], 1);
    const R a4 = V::Unpack16(r[4], r[5], 0), a5 = V::Unpack16(r[4], r[5], 1);
    const R a6 = V::Unpack16(r[6], r[7], 0), a7 = V::Unpack16(r[6], r[7], 1);
    const R b0 = V::Unpack32(a0, a2, 0), b1 = V::Unpack32(a0, a2, 1);
    const R b2 = V::Unpack32(a1, a3, 0), b3 = V::Unpack32(a1, a3, 1);
    const R b4 = V::Unpack32(a4, a6, 0), b5 = V::Unpack32(a4, a6, 1);
    const R b6 = V::Unpack32(a5, a7, 0), b7 = V::Unpack32(a5, a7, 1);
    r[0] = V::Unpack64(b0, b4, 0);
    r[1] = V::Unpack64(b0, b4, 1);
    r[2] = V::Unpack64(b1, b5, 0);
    r[3] = V::Unpack64(b1, b5, 1);
    r[4] = V::Unpack64(b2, b6, 0);
    r[5] = V::Unpack64(b2, b6, 1);
    r[6] = V::Unpack64(b3, b7, 0);
    r[7] = V::Unpack64(b3, b7, 1);
  }

  // x: dequantised rows in; returns rows of samples as 16-bit values in 0..255 (pairs packed
  // by the caller).
  static void Run(R x[8]) {
    R y[8];
    Pass<kShift1, kBias1>(x, y);
    Transpose(y);
    Pass<kShift2, kBias2>(y, x);
    Transpose(x);
  }
};

}  // namespace zyk::tiles::prim::idct
