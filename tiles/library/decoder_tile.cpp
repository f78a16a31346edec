// Decode pass: one baseline scan, MCU row by MCU row, from coefficients through the inverse DCT
// and the fused up-sampling and colour conversion straight into the destination.
//
// Buffers are sized by the widest MCU row the tile actually decodes (not by the stripe width
// its header names), which keeps a small tile's fixed cost small.
#include <algorithm>
#include <cstring>
#include <new>

#include "tiles/library/decoder.h"

namespace zyk::tiles {

namespace {
// Component buffer slots (see CJPEGColorComponent).
constexpr int kPlane = 0;     // full-resolution samples of one MCU row, or an up-sampled row
constexpr int kUpsample = 1;  // sub-sampled samples with a border column on each side
constexpr int kSaved = 2;     // 4:2:0: last chroma row of the MCU row before
}  // namespace

bool CJPEGDecoder::Upsampled(int i) const {
  return m_comp[i]->h_factor == 2 || m_comp[i]->v_factor == 2;
}

JpegStatus CJPEGDecoder::DecodeTile(int32_t mcu_count, int32_t x_offset, int32_t row_width) {
  m_tile_mcus = mcu_count;
  m_tile_x = x_offset;
  m_tile_row_width = row_width;
  m_scans_decoded = 0;
  m_scan_started = false;
  if (!m_header_complete || m_mcu_width <= 0 || m_nf <= 0) return JPEG_STATUS_BAD_FRAME;
  // The destination must hold the frame as the header gives it.
  if (!m_dst || m_dst_width != m_frame_width || m_dst_height != m_frame_height ||
      m_dst_channels < 1 || m_dst_channels > 4 ||
      m_dst_step < static_cast<int64_t>(m_dst_width) * m_dst_channels)
    return JPEG_STATUS_BAD_LENGTH;
  const uint64_t need = static_cast<uint64_t>(m_dst_step) * (m_dst_height - 1) +
                        static_cast<uint64_t>(m_dst_width) * m_dst_channels;
  if (need > m_dst_bytes) return JPEG_STATUS_BAD_LENGTH;
  if (mcu_count < 0 || x_offset < 0 || row_width <= 0) return JPEG_STATUS_BAD_LENGTH;
  const int32_t mcus_per_row = static_cast<int32_t>(
      (static_cast<int64_t>(row_width) + m_mcu_width - 1) / m_mcu_width);
  m_tile_start_column = x_offset / m_mcu_width;
  const JpegStatus st = CheckTileFits(mcus_per_row, m_tile_start_column);
  if (st != JPEG_STATUS_OK) return st;
  return ParseMarkers(1);
}

// The MCUs of every row must fit the MCU row of the frame the header describes.
JpegStatus CJPEGDecoder::CheckTileFits(int32_t mcus_per_row, int32_t start_column) const {
  if (m_tile_mcus == 0) return JPEG_STATUS_OK;
  if (start_column >= mcus_per_row) return JPEG_STATUS_BAD_LENGTH;
  const int32_t first = std::min(mcus_per_row - start_column, m_tile_mcus);
  if (first > m_mcus_across) return JPEG_STATUS_BAD_LENGTH;
  if (m_tile_mcus > first && m_mcus_down > 1 && mcus_per_row > m_mcus_across)
    return JPEG_STATUS_BAD_LENGTH;
  return JPEG_STATUS_OK;
}

JpegStatus CJPEGDecoder::PrepareBuffers() {
  if (m_sampling == JPEG_SAMPLING_OTHER) return JPEG_STATUS_UNSUPPORTED;
  if (m_nf != 1 && m_nf != 3 && m_nf != 4) return JPEG_STATUS_UNSUPPORTED;
  // Markers may name a colour the frame has too few components for (Adobe's transform says
  // YCbCr or YCCK whatever the count): no conversion can read planes that do not exist.
  const JpegColor c = m_frame_colour;
  const int32_t planes = c == JPEG_COLOR_YCBCR || c == JPEG_COLOR_RGB    ? 3
                         : c == JPEG_COLOR_YCCK || c == JPEG_COLOR_CMYK ? 4
                                                                        : 1;
  if (m_nf < planes) return JPEG_STATUS_UNSUPPORTED;
  m_blocks_per_mcu = 0;
  for (int i = 0; i < m_nf; ++i) {
    const CJPEGColorComponent& c = *m_comp[i];
    if (!m_qt[c.tq].initialised() || !m_dc[c.td].built() || !m_ac[c.ta].built())
      return JPEG_STATUS_PRIMITIVE_FAILED;  // a table the stream never defined
    m_blocks_per_mcu += c.h * c.v;
  }

  // Widest row decoded: the first (partial) row or a full row.
  const int32_t mcus_per_row = static_cast<int32_t>(
      (static_cast<int64_t>(m_tile_row_width) + m_mcu_width - 1) / m_mcu_width);
  const int32_t first = std::min(mcus_per_row - m_tile_start_column, m_tile_mcus);
  int32_t widest = first;
  if (m_tile_mcus > first && m_mcus_down > 1)
    widest = std::max(first, std::min({mcus_per_row, m_mcus_across, m_tile_mcus - first}));
  widest = std::max<int32_t>(widest, 1);
  m_row_count = widest;  // capacity until the scan sets the per-row count

  // All buffers of the tile come from one scratch block that the decoder keeps and grows, so a
  // small tile costs no allocation: the coefficient row with its per-block AC flags,
  // then per component its plane, up-sampling buffer and saved chroma row.
  const size_t blocks = static_cast<size_t>(m_blocks_per_mcu) * widest;
  auto align = [](size_t n) { return (n + kJpegBufferAlign - 1) / kJpegBufferAlign * kJpegBufferAlign; };
  const int32_t bw = widest * m_mcu_width;  // buffer width (the plane width of this tile)
  m_buf_width = bw;
  const int32_t ustride = bw / 2 + 2;
  size_t sizes[kMaxComponents][3] = {};
  const size_t coef_bytes = align(blocks * 64 * sizeof(int16_t) + blocks);
  size_t total = coef_bytes;
  for (int i = 0; i < m_nf; ++i) {
    const CJPEGColorComponent& c = *m_comp[i];
    sizes[i][kPlane] = static_cast<size_t>(bw) * m_mcu_height;
    if (Upsampled(i)) {
      sizes[i][kPlane] = bw;  // one up-sampled row, converted right away
      sizes[i][kUpsample] =
          static_cast<size_t>(ustride) * (c.v_factor == 2 ? m_mcu_height / 2 + 2 : m_mcu_height);
      if (c.v_factor == 2) sizes[i][kSaved] = ustride;
    }
    for (size_t b : sizes[i]) total += align(b);
  }
  if (total > m_scratch_size) {
    if (m_scratch) JpegFree(m_scratch);
    m_scratch_size = 0;
    m_scratch = JpegMalloc(total);
    if (!m_scratch) return JPEG_STATUS_NO_MEMORY;
    m_scratch_size = total;
  }
  // The coefficient row needs no clearing: every slot of a row is written (or, after a coding
  // error, cleared) by DecodeMcuRow before ReconstructMcuRow reads it.
  m_coef_row = reinterpret_cast<int16_t*>(m_scratch);
  m_block_ac = m_scratch + blocks * 64 * sizeof(int16_t);
  uint8_t* next = m_scratch + coef_bytes;
  for (int i = 0; i < m_nf; ++i) {
    for (int b = 0; b < 3; ++b) {
      m_buf[i][b] = sizes[i][b] ? next : nullptr;
      next += align(sizes[i][b]);
    }
  }
  if (m_state.Create() != JPEG_STATUS_OK) return JPEG_STATUS_NO_MEMORY;
  m_kernels = &prim::ActiveDecKernels();
  return JPEG_STATUS_OK;
}

JpegStatus CJPEGDecoder::DecodeTileScan() {
  m_scan_started = true;
  prim::DecHuffmanStateInit(m_state.get());
  m_marker = 0;
  for (int i = 0; i < m_nf; ++i) m_comp[i]->dc_pred = 0;
  const int32_t mcus_per_row = static_cast<int32_t>(
      (static_cast<int64_t>(m_tile_row_width) + m_mcu_width - 1) / m_mcu_width);
  int32_t left = m_tile_mcus;
  for (int32_t r = 0; r < m_mcus_down; ++r) {
    int32_t count = r == 0 ? mcus_per_row - m_tile_start_column : mcus_per_row;
    if (count >= left) count = left;
    if (count < 0) count = 0;  // an empty tile whose first column lies beyond the row
    m_row_count = count;
    // A row with bad coded data ends early; the rows after it are still decoded.
    DecodeMcuRow(m_coef_row);
    ReconstructMcuRow(m_coef_row, 0, r);
    left -= count;
  }
  return JPEG_STATUS_OK;
}

JpegStatus CJPEGDecoder::DecodeMcuRow(int16_t* coef_row) {
  prim::DecHuffmanState* st = m_state.get();
  int16_t* slot = coef_row;
  uint8_t* ac = m_block_ac;
  const int32_t total = m_row_count * m_blocks_per_mcu;
  for (int32_t i = 0; i < m_row_count; ++i) {
    if (m_restart_interval != 0 && m_mcus_to_restart == 0) {
      const JpegStatus rs = RestartScan();
      if (rs != JPEG_STATUS_OK) return rs;
    }
    for (int c = 0; c < m_nf; ++c) {
      CJPEGColorComponent& comp = *m_comp[c];
      const prim::DecHuffmanSpec* dc = m_dc[comp.td].spec();
      const prim::DecHuffmanSpec* act = m_ac[comp.ta].spec();
      for (int b = 0; b < comp.h * comp.v; ++b) {
        const int res = prim::DecodeHuffman8x8(m_src, m_len, &m_pos, slot, &comp.dc_pred,
                                               &m_marker, dc, act, st);
        if (res < 0) {
          // What follows in this row shows as flat grey, not as stale data.
          const int32_t done = static_cast<int32_t>(ac - m_block_ac);
          std::memset(slot, 0, static_cast<size_t>(total - done) * 64 * sizeof(int16_t));
          std::memset(ac, 0, static_cast<size_t>(total - done));
          return JPEG_STATUS_PRIMITIVE_FAILED;
        }
        *ac++ = static_cast<uint8_t>(res);
        slot += 64;
      }
    }
    --m_mcus_to_restart;
  }
  return JPEG_STATUS_OK;
}

JpegStatus CJPEGDecoder::RestartScan() {
  prim::DecHuffmanStateInit(m_state.get());
  for (int i = 0; i < m_nf; ++i) m_comp[i]->dc_pred = 0;
  bool found = true;
  if (m_marker == 0xFF) {
    --m_pos;
    m_marker = 0;
  }
  if (m_marker == 0) {
    int32_t code = 0;
    found = FindNextMarker(&code) == JPEG_STATUS_OK;
  }
  if (found) {
    m_next_restart = (m_next_restart + 1) % 8;
    m_marker = 0;
  }
  m_mcus_to_restart = m_restart_interval;
  return JPEG_STATUS_OK;
}

JpegStatus CJPEGDecoder::ReconstructMcuRow(const int16_t* coef_row, int32_t plane_row,
                                           int32_t mcu_row) {
  const prim::DecKernels& k = *m_kernels;
  // Offset of each component's first block inside an MCU.
  int32_t first_block[kMaxComponents] = {};
  for (int c = 1; c < m_nf; ++c)
    first_block[c] = first_block[c - 1] + m_comp[c - 1]->h * m_comp[c - 1]->v;

  const int32_t buf_width = m_buf_width;
  for (int c = 0; c < m_nf; ++c) {
    const CJPEGColorComponent& comp = *m_comp[c];
    const uint16_t* qt = m_qt[comp.tq].inv();
    const bool up = Upsampled(c);
    uint8_t* base = up ? m_buf[c][kUpsample] : m_buf[c][kPlane];
    const int32_t step = up ? buf_width / 2 + 2 : buf_width;
    const int32_t row0 = up && comp.v_factor == 2 ? 1 : 0;
    const int32_t col0 = up ? 1 : 0;
    for (int kv = 0; kv < comp.v; ++kv) {
      for (int l = 0; l < comp.h; ++l) {
        const int16_t* pending = nullptr;
        uint8_t* pending_dst = nullptr;
        for (int32_t i = 0; i < m_row_count; ++i) {
          const int32_t b = i * m_blocks_per_mcu + first_block[c] + kv * comp.h + l;
          const int16_t* coef = coef_row + static_cast<size_t>(b) * 64;
          uint8_t* dst = base + (row0 + kv * 8) * step + col0 + (i * comp.h + l) * 8;
          if (!m_block_ac[b]) {
            prim::InvDctFillDc(prim::InvDctDcValue(coef[0], qt[0]), dst, step);
          } else if (pending) {
            k.idct2(pending, coef, qt, pending_dst, dst, step);
            pending = nullptr;
          } else {
            pending = coef;
            pending_dst = dst;
          }
        }
        if (pending) k.idct(pending, qt, pending_dst, step);
      }
    }
  }
  if (m_sampling != JPEG_SAMPLING_444) {
    const JpegStatus st = UpsampleRow(mcu_row, plane_row);
    if (st != JPEG_STATUS_OK) return st;
  }
  return ConvertRow(mcu_row, plane_row);
}

// Borders of the sub-sampled rows, so that the up-sampling filters read real neighbours.
JpegStatus CJPEGDecoder::UpsampleRow(int32_t mcu_row, int32_t /*plane_row*/) {
  if (m_row_count == 0) return JPEG_STATUS_OK;
  const int32_t buf_width = m_buf_width;
  const int32_t stride = buf_width / 2 + 2;
  const int32_t n = m_row_count * 8;  // chroma columns decoded
  for (int c = 0; c < m_nf; ++c) {
    CJPEGColorComponent& comp = *m_comp[c];
    if (!Upsampled(c)) continue;
    uint8_t* buf = m_buf[c][kUpsample];
    const int32_t first = comp.v_factor == 2 ? 1 : 0;
    const int32_t rows = comp.v_factor == 2 ? m_mcu_height / 2 : m_mcu_height;
    for (int32_t y = first; y < first + rows; ++y) {
      uint8_t* row = buf + y * stride;
      row[0] = row[1];
      row[n + 1] = row[n];
    }
    if (comp.v_factor != 2) continue;
    // The row above continues the previous MCU row only where both stand at the same columns:
    // a tile's first row starts at its own column, the later rows at the row's first MCU.
    const bool continues = mcu_row >= 2 || (mcu_row == 1 && m_tile_start_column == 0);
    uint8_t* top = buf;
    std::memcpy(top, continues ? m_buf[c][kSaved] : buf + stride, n + 2);
    top[0] = top[1];
    top[n + 1] = top[n];
    uint8_t* last = buf + rows * stride;
    std::memcpy(m_buf[c][kSaved], last, n + 2);
    std::memcpy(buf + (rows + 1) * stride, last, n + 2);
  }
  return JPEG_STATUS_OK;
}

JpegStatus CJPEGDecoder::ConvertRow(int32_t mcu_row, int32_t /*plane_row*/) {
  const int32_t rows =
      mcu_row == m_mcus_down - 1 ? m_mcu_height - m_pad_y : m_mcu_height;
  const int32_t cols = std::min(m_row_count * m_mcu_width, m_frame_width);
  if (cols <= 0 || rows <= 0) return JPEG_STATUS_OK;
  const prim::DecKernels& k = *m_kernels;
  const int32_t buf_width = m_buf_width;
  const int32_t stride = buf_width / 2 + 2;
  const int32_t chroma_cols = (cols + 1) / 2;
  const int32_t bpp = m_dst_channels;

  for (int32_t y = 0; y < rows; ++y) {
    const uint8_t* p[kMaxComponents] = {};
    for (int c = 0; c < m_nf; ++c) {
      CJPEGColorComponent& comp = *m_comp[c];
      if (!Upsampled(c)) {
        p[c] = m_buf[c][kPlane] + static_cast<size_t>(y) * buf_width;
        continue;
      }
      const uint8_t* buf = m_buf[c][kUpsample];
      if (comp.v_factor == 2) {
        const int32_t near_row = 1 + y / 2;
        const int32_t far_row = (y & 1) ? near_row + 1 : near_row - 1;
        k.up_h2v2(buf + near_row * stride + 1, buf + far_row * stride + 1, m_buf[c][kPlane],
                  chroma_cols);
      } else {
        k.up_h2(buf + y * stride + 1, m_buf[c][kPlane], chroma_cols);
      }
      p[c] = m_buf[c][kPlane];
    }
    uint8_t* out = m_dst + static_cast<size_t>(mcu_row * m_mcu_height + y) * m_dst_step;
    const JpegColor from = m_frame_colour, to = m_dst_colour;
    if (from == JPEG_COLOR_YCBCR && (to == JPEG_COLOR_BGR || to == JPEG_COLOR_RGB) && bpp >= 3) {
      k.ycc(p[0], p[1], p[2], out, cols, bpp, to == JPEG_COLOR_RGB);
    } else if (from == JPEG_COLOR_YCCK && to == JPEG_COLOR_CMYK && bpp == 4) {
      prim::YcckToCmyk(p[0], p[1], p[2], p[3], out, cols);
    } else {
      static constexpr int kIdentity[4] = {0, 1, 2, 3};
      static constexpr int kGrey3[3] = {0, 0, 0};
      static constexpr int kSwap3[3] = {2, 1, 0};
      const int* order = nullptr;
      int32_t n = 0;
      if (from == JPEG_COLOR_GRAY && to == JPEG_COLOR_GRAY) {
        order = kIdentity, n = 1;
      } else if (from == JPEG_COLOR_GRAY && (to == JPEG_COLOR_RGB || to == JPEG_COLOR_BGR)) {
        order = kGrey3, n = 3;
      } else if (from == JPEG_COLOR_RGB && to == JPEG_COLOR_RGB) {
        order = kIdentity, n = 3;
      } else if (from == JPEG_COLOR_RGB && to == JPEG_COLOR_BGR) {
        order = kSwap3, n = 3;
      } else if (from == JPEG_COLOR_CMYK && to == JPEG_COLOR_CMYK) {
        order = kIdentity, n = 4;
      } else if (from == JPEG_COLOR_UNKNOWN && to == JPEG_COLOR_UNKNOWN) {
        order = kIdentity, n = m_nf;
      }
      if (!order) return JPEG_STATUS_OK;  // a pair without a conversion writes nothing
      if (n > bpp) return JPEG_STATUS_UNSUPPORTED;
      for (int32_t j = 0; j < n; ++j)
        if (!p[order[j]]) return JPEG_STATUS_UNSUPPORTED;
      prim::PlanesToPixels(p, order, n, out, cols, bpp);
    }
  }
  return JPEG_STATUS_OK;
}

}  // namespace zyk::tiles
