// Quantisation tables of the tile encoder and decoder. Both scale the same Annex K tables by the
// tile's quality (prim::QuantRawTableScale), so a quality gives identical tables on both sides.
#pragma once

#include <cstdint>

#include "tiles/library/jpeg_types.h"
#include "tiles/primitives/quant.h"

namespace zyk::tiles {

// The scaled standard tables of one selector (0 luminance, 1 chrominance) at one quality, built
// once per process on first use and never freed; safe from any thread.
struct StdQuantTables {
  uint8_t raw_zigzag[64];      // Annex K table scaled by the quality
  prim::QuantFwdTable fwd;     // for the encoder's block kernel
  uint16_t inv_natural[64];    // for the decoder's block kernel
};
const StdQuantTables& StandardQuantTables(int selector, int quality);

// Encoder side. One per table selector inside CJPEGEncoder; used by one thread.
class CJPEGEncoderQuantTable {
 public:
  CJPEGEncoderQuantTable() = default;
  CJPEGEncoderQuantTable(const CJPEGEncoderQuantTable&) = delete;
  CJPEGEncoderQuantTable& operator=(const CJPEGEncoderQuantTable&) = delete;
  virtual ~CJPEGEncoderQuantTable() { m_initialised = false; }

  // id_byte: id in the low nibble, precision in the high. raw: 64 entries in zig-zag order,
  // scaled here by quality (limited to 1..100).
  JpegStatus Init(int id_byte, int quality, const uint8_t* raw);
  // The Annex K table of selector 0 or 1 at quality, from the process-wide cache.
  JpegStatus InitStandard(int selector, int quality);

  bool initialised() const { return m_initialised; }
  int id() const { return m_id; }
  int precision() const { return m_precision; }
  const uint8_t* raw() const { return m_raw; }
  const prim::QuantFwdTable& fwd() const { return *m_fwd; }

 private:
  uint8_t m_raw[64] = {};
  prim::QuantFwdTable m_own{};                 // used by Init
  const prim::QuantFwdTable* m_fwd = &m_own;   // m_own or a cached standard table
  bool m_initialised = false;
  int m_id = 0;
  int m_precision = 0;
};

// Decoder side. Held by value in CJPEGDecoder, indexed by Tq.
class CJPEGDecoderQuantTable {
 public:
  CJPEGDecoderQuantTable() = default;
  CJPEGDecoderQuantTable(const CJPEGDecoderQuantTable&) = delete;
  CJPEGDecoderQuantTable& operator=(const CJPEGDecoderQuantTable&) = delete;
  virtual ~CJPEGDecoderQuantTable() { m_initialised = false; }

  // A table as a DQT segment carries it: id from the low nibble, precision 0, raw in zig-zag
  // order taken as it stands.
  JpegStatus Init(int id_byte, const uint8_t* raw);
  // A tile frame segment's table: raw (zig-zag) scaled by quality (limited to 1..100).
  JpegStatus InitScaled(int id_byte, int quality, const uint8_t* raw);

  bool initialised() const { return m_initialised; }
  int id() const { return m_id; }
  int precision() const { return m_precision; }
  const uint8_t* raw() const { return m_raw; }
  // 64 quantisers in natural order, for the inverse block kernel.
  const uint16_t* inv() const { return m_inv; }

 private:
  uint8_t m_raw[64] = {};
  alignas(32) uint16_t m_inv[64] = {};
  bool m_initialised = false;
  int m_id = 0;
  int m_precision = 0;
};

}  // namespace zyk::tiles
