#include "tiles/primitives/quant.h"

#include "tiles/primitives/jpeg_tables.h"

namespace zyk::tiles::prim {

void QuantRawTableScale(uint8_t* raw, int quality) {
  quality = ClampQuality(quality);
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  for (int i = 0; i < 64; ++i) {
    int v = (raw[i] * scale + 50) / 100;
    raw[i] = static_cast<uint8_t>(v < 1 ? 1 : (v > 255 ? 255 : v));
  }
}

void QuantReciprocal(uint16_t d, uint16_t* recip, uint16_t* corr, uint16_t* scale) {
  // Round-up reciprocal for 14-bit dividends: l = ceil(log2 d), m = floor(2^(14+l) / d) + 1
  // (< 2^15 + 2), and floor(x / d) = (x * m) >> (14 + l), split into two 16-bit high products so
  // the SIMD kernels need no per-lane shift.
  int l = 0;
  while ((1u << l) < d) ++l;
  const uint32_t m = (1u << (14 + l)) / d + 1;
  *recip = static_cast<uint16_t>(m);
  *corr = static_cast<uint16_t>(d / 2);
  *scale = static_cast<uint16_t>(1u << (16 - (l - 2)));
}

void QuantFwdTableInit(const uint8_t* raw_zigzag, QuantFwdTable* table) {
  for (int k = 0; k < 64; ++k) {
    const int n = kZigzagToNatural[k];
    const uint16_t d = static_cast<uint16_t>(8 * (raw_zigzag[k] ? raw_zigzag[k] : 1));
    table->divisor[n] = d;
    QuantReciprocal(d, &table->recip[n], &table->corr[n], &table->scale[n]);
  }
}

void QuantInvTableInit(const uint8_t* raw_zigzag, uint16_t* inv_natural) {
  for (int k = 0; k < 64; ++k) inv_natural[kZigzagToNatural[k]] = raw_zigzag[k];
}

}  // namespace zyk::tiles::prim
