// Quantisation tables: a raw table scaled by quality, and the forward (encoder) and inverse
// (decoder) tables built from it. Raw tables are in zig-zag order, as T.81 carries them; the
// forward and inverse tables are in natural (row-major) order, as the block kernels use them.
#pragma once

#include <cstdint>

namespace zyk::tiles::prim {

constexpr int kMinQuality = 1;
constexpr int kMaxQuality = 100;

inline int ClampQuality(int quality) {
  return quality < kMinQuality ? kMinQuality : (quality > kMaxQuality ? kMaxQuality : quality);
}

// Scales raw (64 entries, any order) in place by quality, clamped to 1..100: the usual JPEG
// quality curve (50 keeps the table, 100 gives all ones), each entry limited to 1..255 so the
// table stays 8-bit baseline.
void QuantRawTableScale(uint8_t* raw, int quality);

// Forward table for DCTQuantFwd8x8: coefficient c (the integer DCT's output, scaled by 8) becomes
// sign(c) * floor((|c| + d/2) / d) with d = 8 * q. The division is done as
// mulhi(mulhi(|c| + corr, recip), scale); exact for |c| + d/2 < 2^14 (the DCT's output stays
// within 8192) and d of 8..2040.
struct alignas(32) QuantFwdTable {
  uint16_t recip[64];
  uint16_t corr[64];
  uint16_t scale[64];
  uint16_t divisor[64];  // d = 8 * q, for reference and tests
};

// raw_zigzag: 64 entries 1..255 in zig-zag order.
void QuantFwdTableInit(const uint8_t* raw_zigzag, QuantFwdTable* table);

// The reciprocal form of one divisor d (8..2040): what QuantFwdTableInit stores per entry.
void QuantReciprocal(uint16_t d, uint16_t* recip, uint16_t* corr, uint16_t* scale);

// Inverse table for the decoder: inv_natural[n] = the quantiser of natural position n.
void QuantInvTableInit(const uint8_t* raw_zigzag, uint16_t* inv_natural);

}  // namespace zyk::tiles::prim
