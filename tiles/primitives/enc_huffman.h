// Baseline Huffman coding of quantised 8x8 blocks into a byte buffer (T.81 F.1.2), with a
// 64-bit bit buffer that is written out eight bytes at a time when none of them is 0xFF.
#pragma once

#include <cstdint>
#include <cstring>

#include "tiles/primitives/cpu.h"
#include "tiles/primitives/jpeg_tables.h"

namespace zyk::tiles::prim {

// Code and length by symbol (DC: category 0..11; AC: run << 4 | category).
struct HuffEncTable {
  uint32_t code[256];
  uint8_t size[256];
};

// Builds the codes of a DHT-style table (T.81 C.2). False when the counts overflow a length
// (no such code set exists) or name more than 256 values.
bool BuildHuffEncTable(const HuffmanSpec& spec, HuffEncTable* table);

// The Annex K tables by selector (0 luminance, 1 chrominance), built once per process.
const HuffEncTable& StdHuffEncTable(bool ac, int selector);

// Bits not yet written sit in the low (64 - free_bits) bits of acc.
struct BitWriter {
  uint64_t acc = 0;
  int32_t free_bits = 64;
  uint8_t* out = nullptr;

  ZYK_KERNEL_INLINE void Reset(uint8_t* at) {
    acc = 0;
    free_bits = 64;
    out = at;
  }
  ZYK_KERNEL_INLINE int32_t pending_bits() const { return 64 - free_bits; }

  // n <= 32 bits, bits above n must be zero.
  ZYK_KERNEL_INLINE void Put(uint64_t bits, int32_t n) {
    if (n <= free_bits) {
      acc = (acc << n) | bits;
      free_bits -= n;
      return;
    }
    const int32_t over = n - free_bits;
    const uint64_t full = (acc << free_bits) | (bits >> over);
    Emit8(full);
    acc = bits;  // bits above 'over' are shifted out before they are written
    free_bits = 64 - over;
  }

  // Writes every whole byte of the pending bits (with stuffing); fewer than 8 bits stay.
  ZYK_KERNEL_INLINE void FlushWholeBytes() {
    int32_t used = pending_bits();
    while (used >= 8) {
      used -= 8;
      EmitByte(static_cast<uint8_t>(acc >> used));
    }
    free_bits = 64 - used;
  }

  // Pads the last byte with 1-bits and writes everything (end of a tile's scan).
  ZYK_KERNEL_INLINE void FlushFinal() {
    const int32_t rest = pending_bits() & 7;
    if (rest != 0) Put((1u << (8 - rest)) - 1, 8 - rest);
    FlushWholeBytes();
  }

 private:
  ZYK_KERNEL_INLINE void EmitByte(uint8_t b) {
    *out++ = b;
    if (b == 0xFF) *out++ = 0;
  }
  ZYK_KERNEL_INLINE void Emit8(uint64_t v) {
    const uint64_t inv = ~v;  // a zero byte here is a 0xFF byte in v
    if (((inv - 0x0101010101010101ull) & ~inv & 0x8080808080808080ull) == 0) {
      const uint64_t be = __builtin_bswap64(v);
      std::memcpy(out, &be, 8);
      out += 8;
      return;
    }
    for (int s = 56; s >= 0; s -= 8) EmitByte(static_cast<uint8_t>(v >> s));
  }
};

// Codes one block (64 coefficients in natural order) with the component's DC predictor,
// which it updates. The output must have room for the worst case (about 420 bytes a block).
using HuffBlockFn = void (*)(const int16_t* coef, int16_t* dc_pred, const HuffEncTable* dc,
                             const HuffEncTable* ac, BitWriter* w);

void HuffBlockScalar(const int16_t* coef, int16_t* dc_pred, const HuffEncTable* dc,
                     const HuffEncTable* ac, BitWriter* w);
void HuffBlockSse2(const int16_t* coef, int16_t* dc_pred, const HuffEncTable* dc,
                   const HuffEncTable* ac, BitWriter* w);
void HuffBlockAvx2(const int16_t* coef, int16_t* dc_pred, const HuffEncTable* dc,
                   const HuffEncTable* ac, BitWriter* w);

// Category (bit length of |v|) and the magnitude bits of a coefficient or DC difference.
ZYK_KERNEL_INLINE void HuffMagnitude(int32_t v, int32_t* nbits, uint32_t* bits) {
  const int32_t s = v >> 31;
  const uint32_t a = static_cast<uint32_t>((v ^ s) - s);
  const int32_t n = a == 0 ? 0 : 32 - __builtin_clz(a);
  *nbits = n;
  *bits = static_cast<uint32_t>(v + s) & ((1u << n) - 1);
}

// Moves the coefficients at the set bits of nonzero (natural positions) to their zig-zag places
// in zz and returns their zig-zag positions as a mask; other entries of zz may be left unwritten.
// Sparse blocks move only their non-zero terms; dense ones are reordered whole.
ZYK_KERNEL_INLINE uint64_t ScatterZigzag(const int16_t* coef, uint64_t nonzero, int16_t* zz) {
  uint64_t mask = 0;
  nonzero &= ~1ull;  // the DC term is coded apart
  if (__builtin_popcountll(nonzero) > 20) {
    for (int k = 1; k < 64; ++k) {
      zz[k] = coef[kZigzagToNatural[k]];
      mask |= static_cast<uint64_t>(zz[k] != 0) << k;
    }
    return mask;
  }
  while (nonzero != 0) {
    const int n = __builtin_ctzll(nonzero);
    const int z = kNaturalToZigzag[n];
    zz[z] = coef[n];
    mask |= 1ull << z;
    nonzero &= nonzero - 1;
  }
  return mask;
}

}  // namespace zyk::tiles::prim
