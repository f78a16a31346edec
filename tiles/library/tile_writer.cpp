// The tiled scan writer: one pass over the stripe's MCUs that cuts the coded data into
// self-contained tiles. A tile closes after the MCU that takes its written bytes past 1250; an
// MCU that would take the finished tile past 1472 bytes is coded again as the first MCU of the
// next tile; an MCU too large for an empty tile is coded again at half the quality (down to 1,
// and at quality 1 with its DC terms only), so no tile is ever larger than a datagram may be.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

#include "tiles/library/encoder.h"
#include "tiles/library/tile_stream.h"

namespace zyk::tiles {

namespace {
// The finished size of a tile whose coded bytes end at 'written': the pending bits padded to a
// byte, a possible stuffing byte after it, and EOI.
constexpr int kCloseOverhead = 1 + 2;
}  // namespace

int CJPEGEncoder::TileBytesWritten() const {
  return static_cast<int>(m_bits.out - m_out) - m_start_pos;
}

bool CJPEGEncoder::TileTooLarge() const {
  return TileBytesWritten() + (m_bits.pending_bits() + 7) / 8 + kCloseOverhead > m_max_bytes;
}

CJPEGEncoder::Checkpoint CJPEGEncoder::Save() const {
  Checkpoint cp{m_bits, {0, 0, 0, 0}};
  for (int i = 0; i < m_nf; ++i) cp.dc[i] = m_comp[i]->dc_pred;
  return cp;
}

void CJPEGEncoder::Restore(const Checkpoint& cp) {
  m_bits = cp.bits;
  for (int i = 0; i < m_nf; ++i) m_comp[i]->dc_pred = cp.dc[i];
}

JpegStatus CJPEGEncoder::WriteScanHeader() {
  if (m_pos + ScanHeaderBytes(m_nf) >= m_out_len) return JPEG_STATUS_END_OF_DATA;
  WriteWord(kSosMarker);
  WriteWord(2 * m_nf + 6);
  WriteByte(m_nf);
  for (int i = 0; i < m_nf; ++i) {
    WriteByte(i);
    WriteByte(m_comp[i]->td << 4 | m_comp[i]->ta);
  }
  WriteByte(0);   // Ss
  WriteByte(63);  // Se
  WriteByte(0);   // Ah, Al
  return JPEG_STATUS_OK;
}

JpegStatus CJPEGEncoder::WriteTileHeader(TileQueue* queue, int position, int x, int y, int w,
                                         int h, int mcus, bool patch, bool last) {
  TileHeader& t = queue->tmpl;
  int resume = m_pos;
  if (patch) {
    t.mcus = static_cast<uint16_t>(mcus);
    t.len = static_cast<uint16_t>(m_pos - position - 2);
    t.w = static_cast<uint16_t>(w);
    t.h = static_cast<uint16_t>(h);
    t.x = static_cast<uint16_t>(x);
    t.y = static_cast<uint16_t>(y);
    m_pos = position;
  }
  if (m_pos + TileFrameBytes(4) >= m_out_len) {
    m_pos = patch ? resume : m_pos;
    return JPEG_STATUS_END_OF_DATA;
  }
  // Only the frame's very last tile carries the negative frame number.
  TileHeader copy = t;
  if (t.frame < 0 && !last) copy.frame = static_cast<int32_t>(0u - static_cast<uint32_t>(t.frame));
  EncodeTileHeader(copy, std::span<uint8_t, TileHeader::wire_size>(m_out + m_pos,
                                                                   TileHeader::wire_size));
  m_pos += kTileHeaderBytes;
  WriteWord(kTileFrameMarker);
  WriteWord(m_tile.quality);
  WriteWord(h);
  WriteWord(w);
  if (patch) {
    m_pos = resume;
    return JPEG_STATUS_OK;
  }
  WriteByte(m_nf);
  for (int i = 0; i < m_nf; ++i) {
    WriteByte(i);
    WriteByte(m_comp[i]->h << 4 | m_comp[i]->v);
    WriteByte(m_comp[i]->tq);
  }
  return JPEG_STATUS_OK;
}

void CJPEGEncoder::OpenTile(int x, int row, int row_y, int bottom, int quality) {
  m_tile.open = true;
  m_tile.quality = quality;
  m_tile.first_x = m_tile.largest_x = x;
  m_tile.first_row = row;
  m_tile.first_row_y = row_y;
  m_tile.first_bottom = bottom;
  m_tile.mcus = 0;
  m_pos = m_start_pos;
  // Room is certain: the destination holds kTileBufferBytes (checked by EncodeTiles). The
  // stripe's words are written now and patched once the tile closes and its own are known.
  WriteTileHeader(m_queue, m_pos, m_stripe_x, row_y, m_stripe_w, m_stripe_h, 0, false, false);
  WriteScanHeader();
  m_bits.Reset(m_out + m_pos);
  for (int i = 0; i < m_nf; ++i) m_comp[i]->dc_pred = 0;
}

void CJPEGEncoder::FlushTile() {
  m_bits.FlushFinal();
  m_pos = static_cast<int>(m_bits.out - m_out);
  m_bits.Reset(m_out + m_pos);
  for (int i = 0; i < m_nf; ++i) m_comp[i]->dc_pred = 0;
}

JpegStatus CJPEGEncoder::CloseTile(bool last) {
  FlushTile();
  WriteWord(kEoiMarker);

  const Tile& t = m_tile;
  int w = m_stripe_w;
  if (t.first_x < t.last_x) {
    // Within one row (or wrapped and ending further right): from where the tile begins in the
    // last row to the end of its rightmost MCU, but never past the stripe's right end.
    const int begin = t.last_row == t.first_row ? t.first_x : m_stripe_x;
    w = std::min(m_stripe_x + m_stripe_w - begin, m_mcu_width + t.largest_x - begin);
  }
  const int h = t.first_bottom - t.last_row_y;
  WriteTileHeader(m_queue, m_start_pos, t.first_x, t.first_row_y, w, h, t.mcus, true, last);

  const JpegStatus st = static_cast<JpegStatus>(TileQueueAppend(m_queue, m_out, m_start_pos, m_pos));
  if (st != JPEG_STATUS_OK) return st;
  // The queue holds just this node while the writer runs; the tile handed out is this one
  // even if the caller left an older node at the head.
  m_emit(m_out + m_start_pos, m_pos - m_start_pos);
  TileQueueRelease(m_queue);
  m_tile.open = false;
  ++m_tile.number;
  return JPEG_STATUS_OK;
}

JpegStatus CJPEGEncoder::CodeMcuFitted(int column, int x, int row, int row_y, int bottom) {
  const Checkpoint before = Save();
  CodeMcu();
  if (!TileTooLarge()) return JPEG_STATUS_OK;
  if (m_tile.mcus > 0) {
    // Finish the tile without this MCU; it starts the next one, at the stripe's quality.
    Restore(before);
    const int old_quality = m_tile.quality;
    if (JpegStatus st = CloseTile(false); st != JPEG_STATUS_OK) return st;
    OpenTile(x, row, row_y, bottom, m_quality);
    if (old_quality != m_quality) TransformMcu(column, m_quality);
    CodeMcu();
  }
  // Alone and still too large: this tile only is coded at a lower quality.
  int q = m_tile.quality;
  while (TileTooLarge() && q > 1) {
    q = std::max(1, q / 2);
    OpenTile(x, row, row_y, bottom, q);
    TransformMcu(column, q);
    CodeMcu();
  }
  if (TileTooLarge()) {
    OpenTile(x, row, row_y, bottom, q);
    for (int b = 0; b < m_block_count; ++b) std::memset(m_coef[b] + 1, 0, 63 * sizeof(int16_t));
    CodeMcu();
  }
  return JPEG_STATUS_OK;
}

JpegStatus CJPEGEncoder::EncodeTiles(TileQueue* queue, uint8_t* base, TileEmit emit, void*) {
  JpegStatus st = PrepareScan();
  if (st != JPEG_STATUS_OK) return st;
  if (m_out == nullptr) return JPEG_STATUS_NO_MEMORY;  // the tile buffer could not be allocated
  if (queue == nullptr || emit == nullptr || base != m_out) return JPEG_STATUS_PRIMITIVE_FAILED;
  if (m_start_pos < 0 || m_out_len - m_start_pos < kTileBufferBytes) return JPEG_STATUS_END_OF_DATA;
  if (m_mcus_across == 0 || m_mcus_down == 0 || m_pixels == nullptr) return JPEG_STATUS_OK;

  m_queue = queue;
  m_emit = emit;
  m_tile = Tile{};
  const TileHeader& t = queue->tmpl;
  m_stripe_x = t.x;
  m_stripe_w = t.w;
  m_stripe_h = t.h;
  const int sy = t.y, sh = m_stripe_h;
  const int mh = m_mcu_height;

  int row_y = std::max(sy + sh - mh, sy);
  int bottom = sy + sh;  // screen bottom of MCU row j: the stripe's for row 0, rowY(j-1) above
  for (int j = 0; j < m_mcus_down; ++j) {
    if ((st = ConvertRow(j)) != JPEG_STATUS_OK) return st;
    for (int k = 0; k < m_mcus_across; ++k) {
      const int x = m_stripe_x + k * m_mcu_width;
      const bool last = j == m_mcus_down - 1 && k == m_mcus_across - 1;
      if (!m_tile.open) OpenTile(x, j, row_y, bottom, m_quality);
      TransformMcu(k, m_tile.quality);
      if ((st = CodeMcuFitted(k, x, j, row_y, bottom)) != JPEG_STATUS_OK) return st;
      ++m_tile.mcus;
      m_tile.largest_x = std::max(m_tile.largest_x, x);
      m_tile.last_x = x;
      m_tile.last_row = j;
      m_tile.last_row_y = row_y;
      if (m_observer) {
        for (int b = 0; b < m_block_count; ++b)
          m_observer->Block(m_tile.number, m_tile.quality, m_blocks[b].comp, m_coef[b]);
      }
      if (TileBytesWritten() > m_close_bytes || last) {
        if ((st = CloseTile(last)) != JPEG_STATUS_OK) return st;
      }
    }
    bottom = row_y;
    row_y = std::max(row_y - mh, sy);
  }
  return JPEG_STATUS_OK;
}

}  // namespace zyk::tiles
