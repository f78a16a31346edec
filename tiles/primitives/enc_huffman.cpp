// Huffman code construction and the block coders. The scalar reference walks the zig-zag order
// coefficient by coefficient; the SIMD versions find the non-zero coefficients with vector
// compares and jump between them.
#include "tiles/primitives/enc_huffman.h"

#include <emmintrin.h>

#include <mutex>

namespace zyk::tiles::prim {

bool BuildHuffEncTable(const HuffmanSpec& spec, HuffEncTable* t) {
  std::memset(t, 0, sizeof(*t));
  int total = 0;
  for (int len = 0; len < 16; ++len) total += spec.bits[len];
  if (total > 256) return false;
  uint32_t code = 0;
  int k = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int i = 0; i < spec.bits[len - 1]; ++i, ++k) {
      t->code[spec.values[k]] = code;
      t->size[spec.values[k]] = static_cast<uint8_t>(len);
      ++code;
    }
    if (code > (1u << len)) return false;  // more codes than this length can hold
    code <<= 1;
  }
  return true;
}

const HuffEncTable& StdHuffEncTable(bool ac, int selector) {
  static std::once_flag once;
  static HuffEncTable tables[2][2];
  std::call_once(once, [] {
    for (int s = 0; s < 2; ++s) {
      BuildHuffEncTable(*kStdDcBySelector[s], &tables[0][s]);
      BuildHuffEncTable(*kStdAcBySelector[s], &tables[1][s]);
    }
  });
  return tables[ac ? 1 : 0][selector == 0 ? 0 : 1];
}

namespace {

inline void CodeDc(int16_t dc, int16_t* pred, const HuffEncTable* t, BitWriter* w) {
  int32_t n;
  uint32_t bits;
  HuffMagnitude(dc - *pred, &n, &bits);
  *pred = dc;
  w->Put((static_cast<uint64_t>(t->code[n]) << n) | bits, t->size[n] + n);
}

inline void CodeAc(int32_t run, int32_t v, const HuffEncTable* t, BitWriter* w) {
  while (run > 15) {
    w->Put(t->code[0xF0], t->size[0xF0]);
    run -= 16;
  }
  int32_t n;
  uint32_t bits;
  HuffMagnitude(v, &n, &bits);
  const int sym = run << 4 | n;
  w->Put((static_cast<uint64_t>(t->code[sym]) << n) | bits, t->size[sym] + n);
}

// Codes zig-zag coefficients 1..63 whose non-zero positions are the set bits of mask.
inline void CodeAcMask(const int16_t* zz, uint64_t mask, const HuffEncTable* ac, BitWriter* w) {
  mask &= ~1ull;
  int last = 0;
  while (mask != 0) {
    const int k = __builtin_ctzll(mask);
    CodeAc(k - last - 1, zz[k], ac, w);
    last = k;
    mask &= mask - 1;
  }
  if (last != 63) w->Put(ac->code[0], ac->size[0]);
}


}  // namespace

// The coders work on a local copy of the bit writer: the compiler keeps it in registers, where
// it cannot otherwise (the output bytes it writes may alias anything).
void HuffBlockScalar(const int16_t* coef, int16_t* dc_pred, const HuffEncTable* dc,
                     const HuffEncTable* ac, BitWriter* out) {
  BitWriter local = *out;
  BitWriter* w = &local;
  CodeDc(coef[0], dc_pred, dc, w);
  int run = 0;
  for (int k = 1; k < 64; ++k) {
    const int16_t v = coef[kZigzagToNatural[k]];
    if (v == 0) {
      ++run;
      continue;
    }
    CodeAc(run, v, ac, w);
    run = 0;
  }
  if (run > 0) w->Put(ac->code[0], ac->size[0]);
  *out = local;
}

void HuffBlockSse2(const int16_t* coef, int16_t* dc_pred, const HuffEncTable* dc,
                   const HuffEncTable* ac, BitWriter* out) {
  BitWriter local = *out;
  BitWriter* w = &local;
  // Non-zero coefficients in natural order, then only those moved to their zig-zag places:
  // blocks are mostly zeros, so this beats reordering all 64.
  uint64_t nonzero = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 16 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 16 * i + 8));
    const __m128i z = _mm_packs_epi16(_mm_cmpeq_epi16(a, _mm_setzero_si128()),
                                      _mm_cmpeq_epi16(b, _mm_setzero_si128()));
    nonzero |= static_cast<uint64_t>(static_cast<uint16_t>(~_mm_movemask_epi8(z))) << (16 * i);
  }
  CodeDc(coef[0], dc_pred, dc, w);
  int16_t zz[64];
  CodeAcMask(zz, ScatterZigzag(coef, nonzero, zz), ac, w);
  *out = local;
}

}  // namespace zyk::tiles::prim
