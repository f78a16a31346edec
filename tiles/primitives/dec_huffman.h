// Baseline Huffman decoding of 8x8 blocks (ITU-T T.81 F.2.2), table-driven with an 8-bit
// lookahead. Entropy decoding is a serial bit stream, so there is one (scalar) version.
#pragma once

#include <cstdint>

namespace zyk::tiles::prim {

// Decoding tables built from BITS/HUFFVAL. Read-only once built; a decoder owns its own.
struct DecHuffmanSpec {
  // Indexed by the next 8 bits of the stream: (code length << 8) | symbol, or 0 when the code
  // is longer than 8 bits.
  uint16_t look[256];
  // For the AC table: codes of at most 8 bits whose coefficient also fits in the 8 bits left of
  // a 16-bit peek: (total bits << 8) | (run << 4) | 1, and the value in fast_value; 0 otherwise.
  uint16_t fast[1 << 10];
  int16_t fast_value[1 << 10];
  int32_t maxcode[18];    // largest code of each length, -1 when none
  int32_t valoffset[17];  // HUFFVAL index = code + valoffset[length]
  uint8_t huffval[256];
};

// Builds the tables; false when the counts describe no valid prefix code (more codes of a
// length than fit) or more than 256 codes.
bool DecHuffmanSpecInit(DecHuffmanSpec* spec, const uint8_t bits[16], const uint8_t huffval[256]);

// Bit reader of one scan. The marker field holds the code of the marker at which the coded data
// ended (0 while none was met); from then on the reader supplies zero bits.
struct DecHuffmanState {
  uint64_t acc;     // unread bits, left-aligned
  int32_t nbits;    // valid bits in acc
  int32_t padding;  // zero bits supplied past the end of the data
};

void DecHuffmanStateInit(DecHuffmanState* st);

// Decodes one block into coef (natural order, 64 entries, fully written), updating the DC
// predictor. Reads src[*pos .. len); on meeting a marker stores its code in *marker and leaves
// *pos behind it. Returns 1 when the block has a non-zero AC coefficient, 0 when only DC, and
// -1 for a code that the tables do not define or coefficients past the end of the block.
int DecodeHuffman8x8(const uint8_t* src, int32_t len, int32_t* pos, int16_t* coef,
                     int16_t* dc_pred, int32_t* marker, const DecHuffmanSpec* dc,
                     const DecHuffmanSpec* ac, DecHuffmanState* st);

}  // namespace zyk::tiles::prim
