// AVX2 block coder: the non-zero search over 16 coefficients per compare.
#include <immintrin.h>

#include "tiles/primitives/enc_huffman.h"

namespace zyk::tiles::prim {

void HuffBlockAvx2(const int16_t* coef, int16_t* dc_pred, const HuffEncTable* dc,
                   const HuffEncTable* ac, BitWriter* w) {
  alignas(32) int16_t zz[64];
  for (int k = 0; k < 64; ++k) zz[k] = coef[kZigzagToNatural[k]];
  uint64_t zero = 0;
  for (int i = 0; i < 2; ++i) {
    const __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(zz + 32 * i));
    const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(zz + 32 * i + 16));
    // packs works per 128-bit lane: restore the coefficient order before the byte mask.
    const __m256i z = _mm256_permute4x64_epi64(
        _mm256_packs_epi16(_mm256_cmpeq_epi16(a, _mm256_setzero_si256()),
                           _mm256_cmpeq_epi16(b, _mm256_setzero_si256())),
        0xD8);
    zero |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(z))) << (32 * i);
  }
  int32_t n;
  uint32_t bits;
  HuffMagnitude(zz[0] - *dc_pred, &n, &bits);
  *dc_pred = zz[0];
  w->Put((static_cast<uint64_t>(dc->code[n]) << n) | bits, dc->size[n] + n);
  uint64_t mask = ~zero & ~1ull;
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
}

}  // namespace zyk::tiles::prim
