// The decoder's Huffman table and bit-reader state. Held by value in CJPEGDecoder and used by
// its one thread; the decoding buffers are created once and kept for the decoder's life.
#pragma once

#include <cstdint>

#include "tiles/library/jpeg_types.h"
#include "tiles/primitives/dec_huffman.h"

namespace zyk::tiles {

class CJPEGDecoderHuffmanTable {
 public:
  CJPEGDecoderHuffmanTable();
  CJPEGDecoderHuffmanTable(const CJPEGDecoderHuffmanTable&) = delete;
  CJPEGDecoderHuffmanTable& operator=(const CJPEGDecoderHuffmanTable&) = delete;
  virtual ~CJPEGDecoderHuffmanTable();

  // Resets the table and allocates its decoding buffer.
  JpegStatus Create();
  // Stores the low nibbles of id and class, copies BITS and HUFFVAL and builds the decoding
  // tables (-2 when the counts describe no valid code). The table must have been created.
  JpegStatus Init(int id, int cls, const uint8_t* bits, const uint8_t* huffval);

  bool empty() const { return m_empty != 0; }
  bool built() const { return m_built; }
  int id() const { return m_id; }
  int cls() const { return m_class; }
  const prim::DecHuffmanSpec* spec() const { return m_spec; }

 private:
  void Reset();

  prim::DecHuffmanSpec* m_spec = nullptr;
  uint8_t m_bits[16] = {};
  uint8_t m_huffval[256] = {};
  uint8_t m_empty = 1;
  int m_id = 0;
  int m_class = 0;
  bool m_built = false;  // the decoding tables match m_bits/m_huffval
};

class CJPEGDecoderHuffmanState {
 public:
  CJPEGDecoderHuffmanState() = default;
  CJPEGDecoderHuffmanState(const CJPEGDecoderHuffmanState&) = delete;
  CJPEGDecoderHuffmanState& operator=(const CJPEGDecoderHuffmanState&) = delete;
  virtual ~CJPEGDecoderHuffmanState();

  // Allocates the state buffer (kept between decodes) and resets it.
  JpegStatus Create();
  prim::DecHuffmanState* get() const { return m_state; }

 private:
  prim::DecHuffmanState* m_state = nullptr;
};

}  // namespace zyk::tiles
