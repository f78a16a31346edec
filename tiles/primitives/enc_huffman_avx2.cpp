// AVX2 block coder: the non-zero search over 16 coefficients per compare.
#include <immintrin.h>

#include "tiles/primitives/enc_huffman.h"

namespace zyk::tiles::prim {

void HuffBlockAvx2(const int16_t* coef, int16_t* dc_pred, const HuffEncTable* dc,
                   const HuffEncTable* ac, BitWriter* out) {
  BitWriter local = *out;  // kept in registers (see the SSE2 coder)
  BitWriter* w = &local;
  // As the SSE2 coder: non-zero positions found in natural order, only those reordered.
  uint64_t nonzero = 0;
  for (int i = 0; i < 2; ++i) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coef + 32 * i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coef + 32 * i + 16));
    // packs works per 128-bit lane: restore the coefficient order before the byte mask.
    const __m256i z = _mm256_permute4x64_epi64(
        _mm256_packs_epi16(_mm256_cmpeq_epi16(a, _mm256_setzero_si256()),
                           _mm256_cmpeq_epi16(b, _mm256_setzero_si256())),
        0xD8);
    nonzero |= static_cast<uint64_t>(~static_cast<uint32_t>(_mm256_movemask_epi8(z))) << (32 * i);
  }
  int16_t zz[64];
  uint64_t mask = ScatterZigzag(coef, nonzero, zz);
  int32_t n;
  uint32_t bits;
  HuffMagnitude(coef[0] - *dc_pred, &n, &bits);
  *dc_pred = coef[0];
  w->Put((static_cast<uint64_t>(dc->code[n]) << n) | bits, dc->size[n] + n);
  int last = 0;
  while (mask != 0) {
    const int k = __builtin_ctzll(mask);
    int32_t run = k - last - 1;
    while (run > 15) {
      w->Put(ac->code[0xF0], ac->size[0xF0]);
      run -= 16;
    }
    HuffMagnitude(zz[k], &n, &bits);
    const int sym = run << 4 | n;
    w->Put((static_cast<uint64_t>(ac->code[sym]) << n) | bits, ac->size[sym] + n);
    last = k;
    mask &= mask - 1;
  }
  if (last != 63) w->Put(ac->code[0], ac->size[0]);
  *out = local;
}

}  // namespace zyk::tiles::prim
