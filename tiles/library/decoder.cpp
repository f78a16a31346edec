/*
 * Holds the decoder's lifecycle and header-side steps. ResetState returns the per-stream fields to
 * their defaults, ReleaseBuffers frees what a decode allocated, the Attach calls record the input
 * and the output, and ReadTileHeader runs the marker pass and then derives the MCU geometry.
 * ResetState only nulls pointers, so a used decoder must be released first. The scratch block and
 * the tables outlive both calls.
 */
#include "tiles/library/decoder.h"

namespace zyk::tiles {

CJPEGDecoder::CJPEGDecoder() { ResetState(); }

CJPEGDecoder::~CJPEGDecoder() {
  ReleaseBuffers();
  // The scratch block is freed only here, because ReleaseBuffers keeps it for the next stream.
  if (m_scratch) JpegFree(m_scratch);
}

// This frees nothing. Calling it on a used decoder without ReleaseBuffers drops the component
// records and the comment copy. m_scratch, the tables, m_std_quality and m_kernels are left alone.
void CJPEGDecoder::ResetState() {
  m_src = nullptr;
  m_len = 0;
  m_pos = 0;
  m_dst = nullptr;
  m_dst_width = m_dst_height = m_dst_step = m_dst_channels = 0;
  m_dst_precision = 8;
  m_dst_colour = JPEG_COLOR_UNKNOWN;
  m_dst_bytes = 0;
  m_frame_width = m_frame_height = m_nf = 0;
  m_frame_precision = 8;
  m_sampling = JPEG_SAMPLING_444;
  m_frame_colour = JPEG_COLOR_UNKNOWN;
  m_quality = 100;
  m_restart_interval = 0;
  m_mode = JPEG_MODE_BASELINE;
  m_comment = false;
  m_comment_length = 0;
  m_comment_text = nullptr;
  m_jfif = false;
  m_jfif_major = m_jfif_minor = m_jfif_units = 0;
  m_jfif_xdensity = m_jfif_ydensity = m_jfif_thumb_w = m_jfif_thumb_h = 0;
  m_jfxx = false;
  m_jfxx_code = 0;
  m_adobe = false;
  m_adobe_version = m_adobe_flags0 = m_adobe_flags1 = m_adobe_transform = 0;
  m_mcus_across = m_mcus_down = m_mcu_width = m_mcu_height = 0;
  m_plane_width = m_plane_height = m_pad_x = m_pad_y = 0;
  m_mcus_to_restart = m_next_restart = 0;
  m_ls = m_last_scan_component = m_ss = m_se = m_al = m_ah = 0;
  m_dc_scan_done = false;
  m_ac_scans_done = 0;
  m_marker = 0;
  m_image_coef = nullptr;
  m_coef_row = nullptr;
  m_block_ac = nullptr;
  for (auto& b : m_buf) b[0] = b[1] = b[2] = nullptr;
  m_blocks_per_mcu = 1;
  m_buf_width = 0;
  m_tile_mcus = m_tile_x = m_tile_row_width = m_tile_start_column = 0;
  m_scans_decoded = 0;
  m_scan_started = false;
  m_header_complete = false;
  m_row_count = 0;
  for (auto*& c : m_comp) c = nullptr;
}

int CJPEGDecoder::ReleaseBuffers() {
  for (auto*& c : m_comp) {
    delete c;
    c = nullptr;
  }
  // The free depends on m_mode, so ReleaseBuffers must run before ResetState sets the mode back to
  // baseline.
  if (m_mode == JPEG_MODE_PROGRESSIVE && m_image_coef) JpegFree(m_image_coef);
  m_image_coef = nullptr;
  delete[] m_comment_text;
  m_comment_text = nullptr;
  m_coef_row = nullptr;  // the row and the planes live in the scratch block, kept for the next
  m_block_ac = nullptr;
  for (auto& b : m_buf) b[0] = b[1] = b[2] = nullptr;
  return 0;
}

int CJPEGDecoder::AttachSource(const uint8_t* bytes, int32_t length) {
  m_src = bytes;
  // A null pointer or a non-positive length gives an empty source, so the first read hits the end.
  m_len = bytes && length > 0 ? length : 0;
  m_pos = 0;
  return 0;
}

int CJPEGDecoder::AttachDestination(uint8_t* pixels, int32_t line_step, int32_t width,
                                    int32_t height, int32_t channels, JpegColor colour,
                                    int32_t precision, size_t dst_bytes) {
  m_dst = pixels;
  m_dst_step = line_step;
  m_dst_width = width;
  m_dst_height = height;
  m_dst_channels = channels;
  m_dst_colour = colour;
  m_dst_precision = precision;
  m_dst_bytes = dst_bytes;
  return 0;
}

JpegStatus CJPEGDecoder::ReadTileHeader(int32_t* width, int32_t* height, int32_t* channels,
                                        JpegColor* colour, JpegSampling* sampling,
                                        int32_t* precision) {
  // A header that cannot be parsed is refused; the caller drops the tile and goes on.
  m_header_complete = false;
  const JpegStatus st = ParseMarkers(0);
  if (st != JPEG_STATUS_OK) return st;
  // A stream with no components or a zero size is refused before the geometry uses it.
  if (m_nf == 0 || m_frame_width <= 0 || m_frame_height <= 0) return JPEG_STATUS_BAD_FRAME;
  // The decode pass starts at the scan header this pass stopped at; a stream that ends before
  // one has nothing to decode (and a frame segment after it would change the geometry).
  if (!m_header_complete) return JPEG_STATUS_BAD_SCAN;
  ComputeGeometry();
  if (width) *width = m_frame_width;
  if (height) *height = m_frame_height;
  if (channels) *channels = m_nf;
  if (colour) *colour = m_frame_colour;
  if (sampling) *sampling = m_sampling;
  if (precision) *precision = m_frame_precision;
  return JPEG_STATUS_OK;
}

void CJPEGDecoder::ComputeGeometry() {
  if (m_mode == JPEG_MODE_LOSSLESS) {
    m_mcu_width = m_mcu_height = 1;
  } else {
    m_mcu_width = m_sampling == JPEG_SAMPLING_444 ? 8 : 16;
    m_mcu_height = m_sampling == JPEG_SAMPLING_420 ? 16 : 8;
  }
  m_mcus_across = (m_frame_width + m_mcu_width - 1) / m_mcu_width;
  m_mcus_down = (m_frame_height + m_mcu_height - 1) / m_mcu_height;
  m_plane_width = m_mcus_across * m_mcu_width;
  m_pad_x = m_plane_width - m_frame_width;
  m_pad_y = m_mcus_down * m_mcu_height - m_frame_height;
  // The MCU is 8x8 for 4:4:4, 16x8 for 4:2:2 and 16x16 for 4:2:0. For a 100x50 frame at 4:2:0: 7
  // MCUs across, plane width 112, pad_x 12; 4 MCUs down, pad_y 64-50=14. The plane holds one MCU
  // row (16 lines), except in progressive mode, where it holds all 64.
  m_plane_height = m_mode == JPEG_MODE_PROGRESSIVE ? m_mcus_down * m_mcu_height : m_mcu_height;
}

}  // namespace zyk::tiles
