#include "tiles/library/huffman_dec.h"

#include <cstring>

namespace zyk::tiles {

CJPEGDecoderHuffmanTable::CJPEGDecoderHuffmanTable() = default;

CJPEGDecoderHuffmanTable::~CJPEGDecoderHuffmanTable() { Reset(); }

void CJPEGDecoderHuffmanTable::Reset() {
  m_id = 0;
  m_class = 0;
  std::memset(m_bits, 0, sizeof m_bits);
  std::memset(m_huffval, 0, sizeof m_huffval);
  if (m_spec) JpegFree(m_spec);
  m_spec = nullptr;
  m_empty = 1;
  m_built = false;
}

JpegStatus CJPEGDecoderHuffmanTable::Create() {
  Reset();
  m_spec = reinterpret_cast<prim::DecHuffmanSpec*>(JpegMalloc(sizeof(prim::DecHuffmanSpec)));
  if (!m_spec) return JPEG_STATUS_NO_MEMORY;
  m_empty = 0;
  return JPEG_STATUS_OK;
}

JpegStatus CJPEGDecoderHuffmanTable::Init(int id, int cls, const uint8_t* bits,
                                          const uint8_t* huffval) {
  if (!m_spec) return JPEG_STATUS_PRIMITIVE_FAILED;
  m_id = id & 15;
  m_class = cls & 15;
  // Every tile re-initialises the same standard tables; rebuilding the lookups each time would
  // dominate the fixed cost of a small tile, so identical contents keep the built tables.
  if (m_built && std::memcmp(m_bits, bits, 16) == 0 && std::memcmp(m_huffval, huffval, 256) == 0)
    return JPEG_STATUS_OK;
  std::memcpy(m_bits, bits, 16);
  std::memcpy(m_huffval, huffval, 256);
  m_built = prim::DecHuffmanSpecInit(m_spec, m_bits, m_huffval);
  return m_built ? JPEG_STATUS_OK : JPEG_STATUS_PRIMITIVE_FAILED;
}

CJPEGDecoderHuffmanState::~CJPEGDecoderHuffmanState() {
  if (m_state) JpegFree(m_state);
  m_state = nullptr;
}

JpegStatus CJPEGDecoderHuffmanState::Create() {
  // A fresh state for every decode; the block itself is reused.
  if (!m_state)
    m_state = reinterpret_cast<prim::DecHuffmanState*>(JpegMalloc(sizeof(prim::DecHuffmanState)));
  if (!m_state) return JPEG_STATUS_NO_MEMORY;
  prim::DecHuffmanStateInit(m_state);
  return JPEG_STATUS_OK;
}

}  // namespace zyk::tiles
