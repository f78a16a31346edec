/*
 * Builds quantisation tables. The cache scales each Annex K table once per selector and quality
 * and keeps its raw, forward and inverse forms for good. Encoder tables either scale their own
 * copy or point their forward table into that cache. Decoder tables build an inverse table from
 * raw entries, scaled or taken as given.
 */
#include "tiles/library/quant_tables.h"

#include <cstring>
#include <mutex>

#include "tiles/primitives/jpeg_tables.h"

namespace zyk::tiles {

const StdQuantTables& StandardQuantTables(int selector, int quality) {
  static std::once_flag once[2][prim::kMaxQuality];
  static StdQuantTables* tables[2][prim::kMaxQuality];
  // Any selector other than 0 uses the chrominance slot. Quality is clamped first, so 0 and 150
  // share the entries of 1 and 100.
  const int s = selector == 0 ? 0 : 1;
  const int q = prim::ClampQuality(quality) - 1;
  // call_once builds each entry once even when threads race on first use, and later readers see
  // the finished table.
  std::call_once(once[s][q], [s, q] {
    auto* t = new StdQuantTables;  // process-wide, never freed
    std::memcpy(t->raw_zigzag, prim::kStdQuantBySelector[s]->data(), 64);
    prim::QuantRawTableScale(t->raw_zigzag, q + 1);
    prim::QuantFwdTableInit(t->raw_zigzag, &t->fwd);
    prim::QuantInvTableInit(t->raw_zigzag, t->inv_natural);
    tables[s][q] = t;
  });
  return *tables[s][q];
}

JpegStatus CJPEGEncoderQuantTable::Init(int id_byte, int quality, const uint8_t* raw) {
  std::memcpy(m_raw, raw, 64);
  prim::QuantRawTableScale(m_raw, quality);
  prim::QuantFwdTableInit(m_raw, &m_own);
  // Forward quantisation then comes from this object's own scaled table, not from the cache.
  m_fwd = &m_own;
  m_id = id_byte & 15;
  m_precision = (id_byte >> 4) & 15;
  m_initialised = true;
  return JPEG_STATUS_OK;
}

JpegStatus CJPEGEncoderQuantTable::InitStandard(int selector, int quality) {
  const StdQuantTables& t = StandardQuantTables(selector, quality);
  std::memcpy(m_raw, t.raw_zigzag, 64);
  // The cached forward table is referenced and not copied, so no scaling happens here.
  m_fwd = &t.fwd;
  m_id = selector & 15;
  m_precision = 0;
  m_initialised = true;
  return JPEG_STATUS_OK;
}

JpegStatus CJPEGDecoderQuantTable::Init(int id_byte, const uint8_t* raw) {
  std::memcpy(m_raw, raw, 64);
  m_id = id_byte & 15;
  m_precision = 0;
  prim::QuantInvTableInit(m_raw, m_inv);
  m_initialised = true;
  return JPEG_STATUS_OK;
}

JpegStatus CJPEGDecoderQuantTable::InitScaled(int id_byte, int quality, const uint8_t* raw) {
  std::memcpy(m_raw, raw, 64);
  prim::QuantRawTableScale(m_raw, quality);
  m_id = id_byte & 15;
  m_precision = (id_byte >> 4) & 15;
  prim::QuantInvTableInit(m_raw, m_inv);
  m_initialised = true;
  return JPEG_STATUS_OK;
}

}  // namespace zyk::tiles
