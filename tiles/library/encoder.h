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
// pixels of 4 bytes coded as YCCK (Y, Cb, Cr of R = 255 - C, G = 255 - M, B = 255 - Y, and K as
// it is). Rows follow each other line_step bytes apart; the first row is MCU row 0.
// Every tile is written from the start of the destination, which must hold kTileBufferBytes.
//
// One encoder belongs to one thread. Its buffers (component planes, the tile buffer) are kept
// and reused from stripe to stripe; the tables come from process-wide caches.
#pragma once

#include <cstdint>
#include <memory>

#include "tiles/library/jpeg_types.h"
#include "tiles/library/quant_tables.h"
#include "tiles/library/tile_queue.h"
#include "tiles/primitives/enc_kernels.h"

namespace zyk::tiles {

class CJPEGEncoder {
 public:
  // Room for one tile of up to kTileMaxBytes plus the worst-case MCU (10 blocks with every byte
  // stuffed) coded before the writer sees that it does not fit.
  static constexpr int kTileBufferBytes = 16384;

  CJPEGEncoder();
  CJPEGEncoder(const CJPEGEncoder&) = delete;
  CJPEGEncoder& operator=(const CJPEGEncoder&) = delete;
  virtual ~CJPEGEncoder();

  // Forgets the stripe's source, destination and settings (quality back to 100); keeps buffers.
  JpegStatus Clear();
  // channels: bytes per source pixel (3 or 4); colour JPEG_COLOR_RGB, _BGR or _CMYK.
  JpegStatus AttachSource(const uint8_t* pixels, int line_step, int width, int height,
                          int channels, JpegColor colour);
  // quality is limited to 1..100; sampling codes other than 0 and 2 act as 4:2:2. Derives the
  // MCU geometry from the attached source.
  JpegStatus AttachDestination(uint8_t* buffer, int length, int quality, int sampling,
                               JpegColor jpeg_colour, JpegMode mode, int restart_interval,
                               int start_position);
  // Components, buffers, tables and kernels for the stripe (EncodeTiles runs it first).
  // Only baseline without restart interval is built: other modes or an interval give -1.
  JpegStatus PrepareScan();
  // Codes the stripe into tiles and hands each to emit through queue (whose template gives the
  // stripe's rectangle and frame). base must be the attached destination. 0 or the first
  // failure; tiles already emitted stay emitted.
  JpegStatus EncodeTiles(TileQueue* queue, uint8_t* base, TileEmit emit, void* unused);

  uint8_t* TileBuffer() { return m_tile_buffer; }

  int mcus_across() const { return m_mcus_across; }
  int mcus_down() const { return m_mcus_down; }
  int mcu_width() const { return m_mcu_width; }
  int mcu_height() const { return m_mcu_height; }
  int row_width() const { return m_row_width; }
  int components() const { return m_nf; }
  const CJPEGColorComponent* component(int i) const { return m_comp[i].get(); }

  // Tests: sees every block of every MCU as it went into a tile (quantised coefficients in
  // natural order) with the tile's number in the stripe, its quality and the component.
  struct BlockObserver {
    virtual ~BlockObserver() = default;
    virtual void Block(int tile, int quality, int component, const int16_t* coef) = 0;
  };
  void SetBlockObserver(BlockObserver* observer) { m_observer = observer; }
  // Tests: smaller limits than kTileCloseBytes / kTileMaxBytes, so that the rarely reached
  // paths (an MCU too large for an empty tile) can be driven with ordinary content.
  void SetTileLimitsForTesting(int close_bytes, int max_bytes) {
    m_close_bytes = close_bytes;
    m_max_bytes = max_bytes;
  }

 private:
  static constexpr int kMaxBlocks = 10;  // YCCK 4:2:0: 4 + 1 + 1 + 4

  struct BlockRef {
    int comp;
    int x, y;         // offset of the block inside the component's MCU, in samples
    bool pair_next;   // transformed together with the next block (same row step)
  };

  // The tile being written.
  struct Tile {
    bool open = false;
    int number = 0;
    int quality = 0;
    int first_x = 0, first_row = 0, first_row_y = 0, first_bottom = 0;
    int last_x = 0, last_row = 0, last_row_y = 0, largest_x = 0;
    int mcus = 0;
  };

  // Where the bit writer and the predictors stood before an MCU.
  struct Checkpoint {
    prim::BitWriter bits;
    int16_t dc[4];
  };

  JpegStatus ConvertRow(int row);
  void TransformMcu(int column, int quality);
  void CodeMcu();
  JpegStatus CodeMcuFitted(int column, int x, int row, int row_y, int bottom);
  int TileBytesWritten() const;
  bool TileTooLarge() const;
  Checkpoint Save() const;
  void Restore(const Checkpoint& cp);

  void OpenTile(int x, int row, int row_y, int bottom, int quality);
  // Writes the pending bits (the last byte padded with 1-bits) and starts the bit writer and
  // the DC predictors afresh, so the next tile decodes on its own.
  void FlushTile();
  JpegStatus CloseTile(bool last);
  JpegStatus WriteTileHeader(TileQueue* queue, int position, int x, int y, int w, int h,
                             int mcus, bool patch, bool last);
  JpegStatus WriteScanHeader();
  void WriteByte(int v) { m_out[m_pos++] = static_cast<uint8_t>(v); }
  void WriteWord(int v) {
    WriteByte(v >> 8);
    WriteByte(v);
  }

  // Source.
  const uint8_t* m_pixels = nullptr;
  int m_width = 0, m_height = 0, m_line_step = 0, m_channels = 0;
  JpegColor m_src_colour = JPEG_COLOR_UNKNOWN;
  // Destination.
  uint8_t* m_out = nullptr;
  int m_out_len = 0, m_pos = 0, m_start_pos = 0;
  // Settings.
  int m_nf = 0, m_precision = 8, m_sampling = 0, m_quality = 100, m_restart_interval = 0;
  JpegColor m_jpeg_colour = JPEG_COLOR_UNKNOWN;
  JpegMode m_mode = JPEG_MODE_BASELINE;
  // MCU geometry.
  int m_mcus_across = 0, m_mcus_down = 0, m_mcu_width = 8, m_mcu_height = 8;
  int m_row_width = 0, m_xpad = 0, m_ypad = 0;

  std::unique_ptr<CJPEGColorComponent> m_comp[4];
  CJPEGEncoderQuantTable m_quant[2];
  const prim::HuffEncTable* m_dc[2] = {nullptr, nullptr};
  const prim::HuffEncTable* m_ac[2] = {nullptr, nullptr};
  const prim::EncKernels* m_kernels = nullptr;
  prim::PixelOrder m_order = prim::kOrderBgrx;

  BlockRef m_blocks[kMaxBlocks] = {};
  int m_block_count = 0;
  alignas(32) int16_t m_coef[kMaxBlocks][64] = {};

  // Rows of 3-byte sources widened to 4 bytes (with the right padding), and the padded last
  // MCU column of 4-byte sources.
  uint8_t* m_wide = nullptr;
  size_t m_wide_size = 0;
  alignas(32) uint8_t m_tail[16 * 16 * 4] = {};

  uint8_t* m_tile_buffer = nullptr;
  TileQueue* m_queue = nullptr;
  TileEmit m_emit = nullptr;
  Tile m_tile;
  prim::BitWriter m_bits;
  int m_stripe_x = 0, m_stripe_w = 0, m_stripe_h = 0;
  BlockObserver* m_observer = nullptr;
  int m_close_bytes = kTileCloseBytes;
  int m_max_bytes = kTileMaxBytes;
};

}  // namespace zyk::tiles
