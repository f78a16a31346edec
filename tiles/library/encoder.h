// CJPEGEncoder: the per-thread baseline JPEG encoder behind the tile exports. Each stripe runs
//
//   enc.Clear();
//   enc.AttachSource(pixels, line_step, width, height, channels, source_colour);
//   enc.AttachDestination(enc.TileBuffer(), CJPEGEncoder::kTileBufferBytes, quality, sampling,
//                         jpeg_colour, JPEG_MODE_BASELINE, 0, 0);
//   enc.EncodeTiles(queue, enc.TileBuffer(), emit, nullptr);
//
// Sources: RGB or BGR pixels of 3 bytes, or of 4 bytes whose fourth byte is ignored (BGRA
// stripes go in as they are: the colour conversion reads them directly), coded as YCbCr; CMYK
// pixels of 4 bytes coded as YCCK (Y, Cb, Cr from 255 - C, 255 - M, 255 - Y; K as it is).
// Every tile is written from the start of the destination, which must hold kTileBufferBytes.
//
// One encoder belongs to one thread; its buffers live as long as it does and are reused.
#pragma once

#include <cstdint>
#include <memory>

#include "tiles/library/jpeg_types.h"
#include "tiles/library/quant_tables.h"
#include "tiles/library/tile_queue.h"

namespace zyk::tiles {

class CJPEGEncoder {
 public:
  // Room for one tile of at most kTileMaxBytes plus the worst-case MCU (10 blocks with every
  // byte stuffed) coded before the writer sees that it does not fit.
  static constexpr int kTileBufferBytes = 16384;

  CJPEGEncoder();
  CJPEGEncoder(const CJPEGEncoder&) = delete;
  CJPEGEncoder& operator=(const CJPEGEncoder&) = delete;
  virtual ~CJPEGEncoder();

  JpegStatus Clear();
  // channels is the bytes per source pixel (3 or 4); colour JPEG_COLOR_RGB, _BGR or _CMYK.
  JpegStatus AttachSource(const uint8_t* pixels, int line_step, int width, int height,
                          int channels, JpegColor colour);
  // quality is limited to 1..100. start_position: where each tile begins in buffer.
  JpegStatus AttachDestination(uint8_t* buffer, int length, int quality, int sampling,
                               JpegColor jpeg_colour, JpegMode mode, int restart_interval,
                               int start_position);
  // Components, buffers and tables for the stripe (run by EncodeTiles as well).
  JpegStatus PrepareScan();
  // Codes the stripe into tiles and hands each to emit through queue. 0 or the first failure.
  JpegStatus EncodeTiles(TileQueue* queue, uint8_t* base, TileEmit emit, void* unused);

  uint8_t* TileBuffer() { return m_tile_buffer.get(); }

  // MCU geometry after AttachDestination.
  int mcus_across() const { return m_mcus_across; }
  int mcus_down() const { return m_mcus_down; }
  int mcu_width() const { return m_mcu_width; }
  int mcu_height() const { return m_mcu_height; }
  int components() const { return m_nf; }
  const CJPEGColorComponent* component(int i) const { return m_comp[i].get(); }

  // Tests: sees every block as it is coded (quantised coefficients in natural order), with
  // the tile's sequence number, the quality it was coded at and the component.
  struct BlockObserver {
    virtual ~BlockObserver() = default;
    virtual void Block(int tile, int quality, int component, const int16_t* coef) = 0;
  };
  void SetBlockObserver(BlockObserver* observer) { m_observer = observer; }

 private:
  struct Impl;
  // (members declared in encoder.cpp's Impl keep this header small)
  std::unique_ptr<Impl> m_impl;
  std::unique_ptr<uint8_t, void (*)(void*)> m_tile_buffer;
  std::unique_ptr<CJPEGColorComponent> m_comp[4];
  int m_mcus_across = 0, m_mcus_down = 0, m_mcu_width = 8, m_mcu_height = 8, m_nf = 0;
  BlockObserver* m_observer = nullptr;
};

}  // namespace zyk::tiles
