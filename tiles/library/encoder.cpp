// CJPEGEncoder set-up, colour conversion of MCU rows and MCU coding. The tiled pass that drives
// them is in tile_writer.cpp.
#include "tiles/library/encoder.h"

#include <algorithm>
#include <cstring>

#include "tiles/library/tile_stream.h"
#include "tiles/primitives/layout_copy.h"

namespace zyk::tiles {

// The tile buffer is allocated once, kTileBufferBytes long, and kept for the encoder's life;
// TileBuffer hands it out as every stripe's destination.
CJPEGEncoder::CJPEGEncoder() : m_tile_buffer(JpegMalloc(kTileBufferBytes)) {}

CJPEGEncoder::~CJPEGEncoder() {
  Clear();
  JpegFree(m_wide);
  JpegFree(m_tile_buffer);
}

JpegStatus CJPEGEncoder::Clear() {
  m_pixels = nullptr;
  m_width = m_height = m_line_step = m_channels = 0;
  m_out = nullptr;
  m_out_len = m_pos = m_start_pos = 0;
  m_nf = 0;
  m_sampling = 0;
  m_jpeg_colour = JPEG_COLOR_UNKNOWN;
  m_restart_interval = 0;
  m_mode = JPEG_MODE_BASELINE;
  m_quality = 100;
  m_block_count = 0;
  return JPEG_STATUS_OK;
}

JpegStatus CJPEGEncoder::AttachSource(const uint8_t* pixels, int line_step, int width, int height,
                                      int channels, JpegColor colour) {
  m_pixels = pixels;
  m_line_step = line_step;
  m_width = width;
  m_height = height;
  m_channels = channels;
  m_src_colour = colour;
  return JPEG_STATUS_OK;
}

JpegStatus CJPEGEncoder::AttachDestination(uint8_t* buffer, int length, int quality, int sampling,
                                           JpegColor jpeg_colour, JpegMode mode,
                                           int restart_interval, int start_position) {
  m_out = buffer;
  m_out_len = length;
  m_start_pos = m_pos = start_position;
  m_quality = prim::ClampQuality(quality);
  m_sampling = sampling;
  m_jpeg_colour = jpeg_colour;
  m_mode = mode;
  m_restart_interval = restart_interval;
  m_mcu_width = McuWidth(sampling);
  m_mcu_height = McuHeight(sampling);
  // Ceiling division: width 100 with 16-wide MCUs gives (100 + 15) / 16 = 7 MCUs across; a zero or
  // negative size gives 0.
  m_mcus_across = m_width > 0 ? (m_width + m_mcu_width - 1) / m_mcu_width : 0;
  m_mcus_down = m_height > 0 ? (m_height + m_mcu_height - 1) / m_mcu_height : 0;
  return JPEG_STATUS_OK;
}

JpegStatus CJPEGEncoder::PrepareScan() {
  // Progressive and lossless give UNSUPPORTED; any other unknown mode value gives
  // PRIMITIVE_FAILED.
  if (m_mode == JPEG_MODE_PROGRESSIVE || m_mode == JPEG_MODE_LOSSLESS) return JPEG_STATUS_UNSUPPORTED;
  if (m_mode != JPEG_MODE_BASELINE) return JPEG_STATUS_PRIMITIVE_FAILED;
  if (m_restart_interval != 0) return JPEG_STATUS_UNSUPPORTED;  // tiles carry no restart markers

  // The layouts the tile format carries: RGB/BGR as YCbCr, CMYK as YCCK.
  if (m_jpeg_colour == JPEG_COLOR_YCBCR &&
      (m_src_colour == JPEG_COLOR_RGB || m_src_colour == JPEG_COLOR_BGR) &&
      (m_channels == 3 || m_channels == 4)) {
    m_nf = 3;
    m_order = m_src_colour == JPEG_COLOR_RGB ? prim::kOrderRgbx : prim::kOrderBgrx;
  } else if (m_jpeg_colour == JPEG_COLOR_YCCK && m_src_colour == JPEG_COLOR_CMYK &&
             m_channels == 4) {
    m_nf = 4;
    m_order = prim::kOrderCmyk;
  } else {
    return JPEG_STATUS_UNSUPPORTED;
  }

  // Width 100 with 16-wide MCUs gives m_row_width 112 and m_xpad 12; m_ypad counts the repeated
  // rows below the image in the last MCU row.
  m_row_width = m_mcus_across * m_mcu_width;
  m_xpad = m_row_width - m_width;
  m_ypad = m_mcus_down * m_mcu_height - m_height;

  m_block_count = 0;
  for (int i = 0; i < m_nf; ++i) {
    const TileComponentLayout lay = TileComponent(m_sampling, i);
    if (!m_comp[i]) {
      m_comp[i] = std::make_unique<CJPEGColorComponent>();
    }
    CJPEGColorComponent& c = *m_comp[i];
    c.id = c.index = i;
    c.h = lay.h;
    c.v = lay.v;
    // Only components 1 and 2 are resampled, by MCU size over 8: 16-wide MCUs give h_factor 2,
    // 8-wide give 1; Y and K stay at full resolution.
    const bool chroma = i == 1 || i == 2;
    c.h_factor = chroma ? m_mcu_width / 8 : 1;
    c.v_factor = chroma ? m_mcu_height / 8 : 1;
    c.blocks_per_mcu = c.h * c.v;
    c.tq = lay.tq;
    c.td = lay.td;
    c.ta = lay.ta;
    c.dc_pred = 0;
    // One plane of the MCU row, already converted and down-sampled.
    const size_t bytes = static_cast<size_t>(m_row_width / c.h_factor) * (m_mcu_height / c.v_factor);
    // A plane grows only when a stripe needs more, e.g. row width 112, 16x16 MCUs, chroma factors
    // 2: 56 * 8 = 448 bytes. A failed allocation leaves size 0, so the next call retries.
    if (c.buffer_size[0] < bytes) {
      JpegFree(c.buffers[0]);
      c.buffers[0] = JpegMalloc(bytes);
      c.buffer_size[0] = c.buffers[0] ? bytes : 0;
      if (!c.buffers[0]) return JPEG_STATUS_NO_MEMORY;
    }
    // Each component adds h * v blocks in raster order, 8 samples apart, so m_blocks lists the
    // MCU's blocks in coding order.
    for (int v = 0; v < c.v; ++v)
      for (int h = 0; h < c.h; ++h) m_blocks[m_block_count++] = {i, 8 * h, 8 * v, false};
  }
  // Pairs for the two-block transform: neighbours whose planes share a row step.
  for (int b = 0; b + 1 < m_block_count; ++b) {
    const CJPEGColorComponent& c0 = *m_comp[m_blocks[b].comp];
    const CJPEGColorComponent& c1 = *m_comp[m_blocks[b + 1].comp];
    // Greedy pairing: a paired block skips its partner, so four luma blocks then Cb and Cr pair as
    // (0,1), (2,3), (4,5); unpaired blocks take the single transform.
    if (c0.h_factor == c1.h_factor) {
      m_blocks[b].pair_next = true;
      ++b;
    }
  }

  if (m_channels == 3) {
    const size_t bytes = static_cast<size_t>(m_row_width) * 4 * m_mcu_height;
    if (m_wide_size < bytes) {
      JpegFree(m_wide);
      m_wide = JpegMalloc(bytes);
      m_wide_size = m_wide ? bytes : 0;
      if (!m_wide) return JPEG_STATUS_NO_MEMORY;
    }
  }

  // TransformMcu fetches forward tables from the cache at the quality it is given, not from
  // m_quant, so a tile may use another quality.
  for (int s = 0; s < 2; ++s) {
    m_quant[s].InitStandard(s, m_quality);
    m_dc[s] = &prim::StdHuffEncTable(false, s);
    m_ac[s] = &prim::StdHuffEncTable(true, s);
  }
  m_kernels = &prim::ActiveEncKernels();
  return JPEG_STATUS_OK;
}

JpegStatus CJPEGEncoder::ConvertRow(int row) {
  const int mh = m_mcu_height, mw = m_mcu_width;
  // On the last MCU row the rows past the image repeat its last row.
  const int real_rows = std::min(mh, m_height - row * mh);
  const uint8_t* rows[16];
  for (int i = 0; i < mh; ++i) {
    rows[i] = m_pixels + static_cast<ptrdiff_t>(m_line_step) * (row * mh + std::min(i, real_rows - 1));
  }
  const int hf = m_comp[1]->h_factor, vf = m_comp[1]->v_factor;
  prim::PlaneOut out{m_comp[0]->buffers[0], m_row_width, m_comp[1]->buffers[0],
                     m_comp[2]->buffers[0], m_row_width / hf, m_nf == 4 ? m_comp[3]->buffers[0] : nullptr};

  if (m_channels == 3) {
    // Widen to 4 bytes; the right padding repeats the last pixel.
    const uint8_t* wide[16];
    for (int i = 0; i < mh; ++i) {
      uint8_t* dst = m_wide + static_cast<size_t>(i) * m_row_width * 4;
      if (i < real_rows) prim::ExpandC3C4(rows[i], dst, m_width, m_row_width);
      wide[i] = i < real_rows ? dst : wide[real_rows - 1];
    }
    m_kernels->to_ycc(wide, mh, m_row_width, m_order, hf, vf, out);
    return JPEG_STATUS_OK;
  }

  // 4-byte sources convert whole MCU columns in place: width 100, 16-wide MCUs gives full 96,
  // leaving 4 real pixels for the tail, whose other 12 repeat pixel 99.
  const int full = m_width / mw * mw;
  if (full > 0) m_kernels->to_ycc(rows, mh, full, m_order, hf, vf, out);
  if (full < m_row_width) {
    // The last MCU column: its real pixels, the last one repeated to the MCU's width.
    const uint8_t* tail[16];
    const int real = m_width - full;
    for (int i = 0; i < mh; ++i) {
      uint8_t* dst = m_tail + i * mw * 4;
      const uint8_t* src = rows[i] + static_cast<size_t>(full) * 4;
      std::memcpy(dst, src, static_cast<size_t>(real) * 4);
      for (int x = real; x < mw; ++x) std::memcpy(dst + 4 * x, src + 4 * (real - 1), 4);
      tail[i] = dst;
    }
    prim::PlaneOut t = out;
    // Y and K advance by full samples, the chroma planes by full / hf.
    t.y += full;
    if (t.k) t.k += full;
    t.cb += full / hf;
    t.cr += full / hf;
    m_kernels->to_ycc(tail, mh, mw, m_order, hf, vf, t);
  }
  return JPEG_STATUS_OK;
}

// Forward DCT and quantisation of one MCU column into m_coef, one block per m_blocks entry;
// ConvertRow must already have filled this row's planes.
void CJPEGEncoder::TransformMcu(int column, int quality) {
  const prim::QuantFwdTable* qt[2] = {&StandardQuantTables(0, quality).fwd,
                                      &StandardQuantTables(1, quality).fwd};
  auto src = [this, column](const BlockRef& b) {
    const CJPEGColorComponent& c = *m_comp[b.comp];
    const int step = m_row_width / c.h_factor;
    // Block start: line b.y of the plane, 8 * h samples per MCU column, plus the block's x offset.
    return c.buffers[0] + static_cast<ptrdiff_t>(b.y) * step + 8 * c.h * column + b.x;
  };
  for (int b = 0; b < m_block_count; ++b) {
    const BlockRef& r = m_blocks[b];
    const CJPEGColorComponent& c = *m_comp[r.comp];
    const int step = m_row_width / c.h_factor;
    // Paired blocks share a row step, so one call transforms both and the loop steps past the
    // partner.
    if (r.pair_next) {
      const BlockRef& r1 = m_blocks[b + 1];
      m_kernels->fdct2(src(r), src(r1), step, qt[c.tq], qt[m_comp[r1.comp]->tq], m_coef[b],
                       m_coef[b + 1]);
      ++b;
    } else {
      m_kernels->fdct(src(r), step, qt[c.tq], m_coef[b]);
    }
  }
}

// Codes blocks in m_blocks order; each component's DC predictor carries across MCUs until
// FlushTile resets it.
void CJPEGEncoder::CodeMcu() {
  for (int b = 0; b < m_block_count; ++b) {
    CJPEGColorComponent& c = *m_comp[m_blocks[b].comp];
    m_kernels->huff_block(m_coef[b], &c.dc_pred, m_dc[c.td], m_ac[c.ta], &m_bits);
  }
  m_bits.FlushWholeBytes();
}

}  // namespace zyk::tiles
