/*
 * Decodes baseline Huffman-coded 8x8 blocks of a JPEG scan. DecHuffmanSpecInit builds canonical
 * maxcode/valoffset arrays, an 8-bit lookahead table and a 10-bit AC table that gives run and
 * extended coefficient in one probe. DecodeHuffman8x8 pulls bits through Refill into the
 * left-aligned accumulator of DecHuffmanState. That state persists across a scan's blocks, so
 * DecHuffmanStateInit must come first.
 */
#include "tiles/primitives/dec_huffman.h"

#include <emmintrin.h>

#include <cstring>

#include "tiles/primitives/jpeg_tables.h"

namespace zyk::tiles::prim {

namespace {

constexpr int kFastBits = 10;

// T.81 EXTEND for s >= 1. With s = 3, v = 2 gives 2 - 7 = -5 and v = 5 stays 5, so the result is
// never 0.
inline int32_t Extend(uint32_t v, int s) {
  return v < (1u << (s - 1)) ? static_cast<int32_t>(v) - static_cast<int32_t>((1u << s) - 1)
                             : static_cast<int32_t>(v);
}

// Tops the accumulator up to at least 57 bits. Past the data or a marker it supplies zero bits,
// as T.81 decoders do, so a truncated scan still ends in bounded time.
inline void Refill(const uint8_t* src, int32_t len, int32_t* pos, int32_t* marker,
                   DecHuffmanState* st) {
  int32_t p = *pos;
  // Fast path: the next 8 bytes hold no FF (so neither stuffing nor a marker): take as many
  // whole bytes as fit at once.
  if (*marker == 0 && p + 8 <= len) {
    uint64_t w;
    std::memcpy(&w, src + p, 8);
    w = __builtin_bswap64(w);
    const uint64_t x = ~w;  // FF bytes become 00
    // Non-zero exactly when some byte of w is 0xFF, which leaves stuffing and markers to the byte
    // loop below.
    if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) == 0) {
      // Whole bytes that fit below the buffered bits: nbits = 20 takes 5 bytes, and afterwards
      // nbits is at least 57.
      const int nbytes = (64 - st->nbits) >> 3;
      // Drops the bytes not taken; when all 8 are taken the mask's shift would be 64, so it is
      // skipped.
      if (nbytes < 8) w &= ~((uint64_t{1} << (64 - 8 * nbytes)) - 1);
      // The OR relies on Skip's left shift leaving zeros below the valid bits.
      st->acc |= w >> st->nbits;
      st->nbits += 8 * nbytes;
      *pos = p + nbytes;
      return;
    }
  }
  while (st->nbits <= 56) {
    uint32_t byte = 0;
    if (*marker == 0 && p < len) {
      byte = src[p];
      if (byte != 0xFF) {
        ++p;
      } else {
        while (p + 1 < len && src[p + 1] == 0xFF) ++p;  // fill bytes before a marker
        if (p + 1 >= len) {
          p = len;
          byte = 0;
          st->padding += 8;
        } else if (src[p + 1] == 0) {
          p += 2;  // stuffed data byte
        } else {
          *marker = src[p + 1];
          p += 2;
          byte = 0;
          st->padding += 8;
        }
      }
    } else {
      st->padding += 8;
    }
    st->acc |= static_cast<uint64_t>(byte) << (56 - st->nbits);
    st->nbits += 8;
  }
  *pos = p;
}

inline void Skip(DecHuffmanState* st, int n) {
  st->acc <<= n;
  st->nbits -= n;
}

inline int DecodeSymbol(const DecHuffmanSpec* t, DecHuffmanState* st) {
  // A non-zero entry means a code of at most 8 bits, since its length field is at least 1.
  const uint32_t e = t->look[st->acc >> 56];
  if (e) {
    Skip(st, static_cast<int>(e >> 8));
    return static_cast<int>(e & 0xFF);
  }
  // Canonical search for longer codes. A maxcode of -1 matches nothing, and no match at any length
  // returns -1.
  for (int l = 9; l <= 16; ++l) {
    const int32_t code = static_cast<int32_t>(st->acc >> (64 - l));
    if (code <= t->maxcode[l]) {
      Skip(st, l);
      return t->huffval[(code + t->valoffset[l]) & 0xFF];
    }
  }
  return -1;
}

inline int32_t Receive(DecHuffmanState* st, int s) {
  const uint32_t v = static_cast<uint32_t>(st->acc >> (64 - s));
  Skip(st, s);
  return Extend(v, s);
}

}  // namespace

bool DecHuffmanSpecInit(DecHuffmanSpec* spec, const uint8_t bits[16], const uint8_t huffval[256]) {
  int total = 0;
  for (int l = 0; l < 16; ++l) total += bits[l];
  if (total > 256) return false;

  uint16_t codes[256];
  uint8_t sizes[256];
  int32_t code = 0;
  int p = 0;
  spec->maxcode[0] = -1;
  spec->valoffset[0] = 0;
  for (int l = 1; l <= 16; ++l) {
    // Offset from the first code to the first value of length l. With bits = {0, 2, 1},
    // valoffset[3] = 2 - 4 = -2, so code 100 (4) reads huffval[2].
    spec->valoffset[l] = p - code;
    for (int i = 0; i < bits[l - 1]; ++i) {
      codes[p] = static_cast<uint16_t>(code);
      sizes[p] = static_cast<uint8_t>(l);
      ++p;
      ++code;
    }
    spec->maxcode[l] = bits[l - 1] ? code - 1 : -1;
    if (code > (1 << l)) return false;  // more codes of this length than fit
    code <<= 1;
  }
  spec->maxcode[17] = 0x7FFFFFFF;
  std::memcpy(spec->huffval, huffval, 256);

  std::memset(spec->look, 0, sizeof spec->look);
  for (int i = 0; i < p; ++i) {
    const int l = sizes[i];
    if (l > 8) continue;
    // Every 8-bit index that starts with the code gets the entry: length 3, code 101 fills indices
    // 160 to 191.
    const int first = codes[i] << (8 - l);
    for (int j = 0; j < (1 << (8 - l)); ++j)
      spec->look[first | j] = static_cast<uint16_t>((l << 8) | huffval[i]);
  }

  std::memset(spec->fast, 0, sizeof spec->fast);
  std::memset(spec->fast_value, 0, sizeof spec->fast_value);
  for (int idx = 0; idx < (1 << kFastBits); ++idx) {
    const uint32_t e = spec->look[idx >> (kFastBits - 8)];
    if (!e) continue;
    const int l = static_cast<int>(e >> 8);
    const int run = (e >> 4) & 15;
    const int s = e & 15;
    // Skips size-0 symbols (EOB, ZRL) and magnitudes reaching past the 10-bit peek.
    if (s == 0 || l + s > kFastBits) continue;
    // The s magnitude bits right after the code: l = 4, s = 3 gives (idx >> 3) & 7.
    const uint32_t v = (static_cast<uint32_t>(idx) >> (kFastBits - l - s)) & ((1u << s) - 1);
    spec->fast[idx] = static_cast<uint16_t>(((l + s) << 8) | (run << 4) | 1);
    spec->fast_value[idx] = static_cast<int16_t>(Extend(v, s));
  }
  return true;
}

void DecHuffmanStateInit(DecHuffmanState* st) {
  st->acc = 0;
  st->nbits = 0;
  st->padding = 0;
}

int DecodeHuffman8x8(const uint8_t* src, int32_t len, int32_t* pos, int16_t* coef,
                     int16_t* dc_pred, int32_t* marker, const DecHuffmanSpec* dc,
                     const DecHuffmanSpec* ac, DecHuffmanState* st) {
  // Zeroes all 64 coefficients, since only non-zero ones are written below.
  for (int i = 0; i < 64; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coef + i), _mm_setzero_si128());
  // A refill leaves at least 57 bits, enough for a 16-bit code plus 15 magnitude bits.
  if (st->nbits < 32) Refill(src, len, pos, marker, st);
  const int s = DecodeSymbol(dc, st);
  if (s < 0 || s > 15) return -1;
  const int32_t diff = s ? Receive(st, s) : 0;
  // The predictor wraps like the 16-bit coefficient it is; valid streams never reach the limits.
  *dc_pred = static_cast<int16_t>(static_cast<uint16_t>(*dc_pred + diff));
  coef[0] = *dc_pred;

  int any_ac = 0;
  for (int k = 1; k < 64;) {
    if (st->nbits < 32) Refill(src, len, pos, marker, st);
    const uint32_t peek = static_cast<uint32_t>(st->acc >> (64 - kFastBits));
    const uint32_t f = ac->fast[peek];
    if (f) {
      k += (f >> 4) & 15;
      // Checked before indexing kZigzagToNatural. On -1, coef and dc_pred are already partly
      // updated.
      if (k > 63) return -1;
      coef[kZigzagToNatural[k]] = ac->fast_value[peek];
      Skip(st, static_cast<int>(f >> 8));
      ++k;
      any_ac = 1;
      continue;
    }
    const int sym = DecodeSymbol(ac, st);
    if (sym < 0) return -1;
    const int run = sym >> 4;
    const int size = sym & 15;
    if (size) {
      k += run;
      if (k > 63) return -1;
      coef[kZigzagToNatural[k]] = static_cast<int16_t>(Receive(st, size));
      ++k;
      any_ac = 1;
    } else if (run == 15) {
      // ZRL may push k past 63, which ends the loop without an error.
      k += 16;
    } else {
      // Any size-0 symbol other than ZRL ends the block.
      break;  // end of block
    }
  }
  return any_ac;
}

}  // namespace zyk::tiles::prim
