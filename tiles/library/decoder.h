// The baseline JPEG decoder of the tile codec. It reads a stream that lies whole in memory in
// two passes: a header pass (ReadTileHeader) up to the first scan header, then a decode pass
// (DecodeTile) that decodes one run of MCUs - a whole tile, or a whole ordinary baseline JPEG -
// one MCU row at a time straight into the destination.
//
// One decoder per thread (see thread_codecs.h), used by one decode at a time; no locks. Every
// failure is a returned JpegStatus: hostile input never ends the process and nothing is written
// outside the attached destination.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tiles/library/huffman_dec.h"
#include "tiles/library/jpeg_types.h"
#include "tiles/library/quant_tables.h"
#include "tiles/primitives/dec_kernels.h"

namespace zyk::tiles {

class CJPEGDecoder {
 public:
  CJPEGDecoder();
  CJPEGDecoder(const CJPEGDecoder&) = delete;
  CJPEGDecoder& operator=(const CJPEGDecoder&) = delete;
  virtual ~CJPEGDecoder();

  // Per-stream reset: header fields back to their defaults, buffers forgotten (call
  // ReleaseBuffers first on a decoder that has been used). Tables keep their contents.
  void ResetState();
  // Frees the component records, the coefficient buffers and the comment copy. Returns 0.
  int ReleaseBuffers();
  int AttachSource(const uint8_t* bytes, int32_t length);
  // dst_bytes: what the destination holds; a decode that would need more is refused.
  int AttachDestination(uint8_t* pixels, int32_t line_step, int32_t width, int32_t height,
                        int32_t channels, JpegColor colour, int32_t precision, size_t dst_bytes);

  // Header pass and MCU geometry. Outputs may be null.
  JpegStatus ReadTileHeader(int32_t* width, int32_t* height, int32_t* channels, JpegColor* colour,
                            JpegSampling* sampling, int32_t* precision);
  // Decode pass over mcu_count MCUs, the first at x_offset within rows of row_width pixels.
  JpegStatus DecodeTile(int32_t mcu_count, int32_t x_offset, int32_t row_width);

  JpegStatus ParseMarkers(int pass);
  // The decode pass reached the scan's MCUs (so the destination may have been written).
  bool scan_decoded() const { return m_scan_started; }

  // Header fields, read-only for callers.
  int32_t width() const { return m_frame_width; }
  int32_t height() const { return m_frame_height; }
  int32_t components() const { return m_nf; }
  int32_t precision() const { return m_frame_precision; }
  JpegSampling sampling() const { return m_sampling; }
  JpegColor colour() const { return m_frame_colour; }
  int32_t quality() const { return m_quality; }
  JpegMode mode() const { return m_mode; }
  int32_t restart_interval() const { return m_restart_interval; }
  int32_t mcu_width() const { return m_mcu_width; }
  int32_t mcu_height() const { return m_mcu_height; }
  int32_t mcus_across() const { return m_mcus_across; }
  int32_t mcus_down() const { return m_mcus_down; }
  int32_t plane_width() const { return m_plane_width; }
  int32_t horizontal_padding() const { return m_pad_x; }
  int32_t vertical_padding() const { return m_pad_y; }
  bool jfif_seen() const { return m_jfif; }
  bool adobe_seen() const { return m_adobe; }
  int32_t adobe_transform() const { return m_adobe_transform; }
  bool comment_seen() const { return m_comment; }
  const char* comment() const { return m_comment_text; }
  int32_t comment_length() const { return m_comment_length; }
  const CJPEGColorComponent* component(int i) const { return m_comp[i]; }
  const CJPEGDecoderHuffmanTable& dc_table(int i) const { return m_dc[i]; }
  const CJPEGDecoderHuffmanTable& ac_table(int i) const { return m_ac[i]; }
  const CJPEGDecoderQuantTable& quant_table(int i) const { return m_qt[i]; }

  // Maximum components of a frame and tables of each kind.
  static constexpr int kMaxComponents = 4;
  static constexpr int kMaxTables = 4;

 private:
  // Byte reader: -3 at the end, target unchanged.
  JpegStatus ReadByte(int32_t* v);
  JpegStatus ReadWord(int32_t* v);
  bool HasWord() const { return m_pos + 2 < m_len; }  // "read position + 2 below the length"

  JpegStatus FindNextMarker(int32_t* code);
  JpegStatus ParseTileFrame();
  JpegStatus ParseQuantTables();
  JpegStatus ParseHuffmanTables();
  JpegStatus ParseFrame(JpegMode mode);
  JpegStatus ParseFrameComponents(int32_t nf, bool record_index);
  JpegStatus ParseRestartInterval();
  JpegStatus ParseScanHeader();
  JpegStatus SkipRestartMarker();
  JpegStatus ParseApp0();
  JpegStatus ParseApp14();
  JpegStatus ParseComment();
  JpegStatus SkipSegment();
  JpegStatus ClassifySampling();
  void ComputeGeometry();

  // Decode pass (decoder_tile.cpp).
  JpegStatus PrepareBuffers();
  JpegStatus DecodeTileScan();
  JpegStatus DecodeMcuRow(int16_t* coef_row);
  JpegStatus RestartScan();
  JpegStatus ReconstructMcuRow(const int16_t* coef_row, int32_t plane_row, int32_t mcu_row);
  JpegStatus UpsampleRow(int32_t mcu_row, int32_t plane_row);
  JpegStatus ConvertRow(int32_t mcu_row, int32_t plane_row);
  JpegStatus CheckTileFits(int32_t mcus_per_row, int32_t start_column) const;
  bool Upsampled(int i) const;

  // Input.
  const uint8_t* m_src = nullptr;
  int32_t m_len = 0;
  int32_t m_pos = 0;
  // Destination.
  uint8_t* m_dst = nullptr;
  int32_t m_dst_width = 0;
  int32_t m_dst_height = 0;
  int32_t m_dst_step = 0;
  int32_t m_dst_precision = 8;
  int32_t m_dst_channels = 0;
  JpegColor m_dst_colour = JPEG_COLOR_UNKNOWN;
  size_t m_dst_bytes = 0;
  // Frame.
  int32_t m_frame_width = 0;
  int32_t m_frame_height = 0;
  int32_t m_nf = 0;
  int32_t m_frame_precision = 8;
  JpegSampling m_sampling = JPEG_SAMPLING_444;
  JpegColor m_frame_colour = JPEG_COLOR_UNKNOWN;
  int32_t m_quality = 100;
  int32_t m_restart_interval = 0;
  JpegMode m_mode = JPEG_MODE_BASELINE;
  // Comment.
  bool m_comment = false;
  int32_t m_comment_length = 0;
  char* m_comment_text = nullptr;
  // JFIF, JFXX, Adobe.
  bool m_jfif = false;
  int32_t m_jfif_major = 0, m_jfif_minor = 0, m_jfif_units = 0;
  int32_t m_jfif_xdensity = 0, m_jfif_ydensity = 0;
  int32_t m_jfif_thumb_w = 0, m_jfif_thumb_h = 0;
  bool m_jfxx = false;
  int32_t m_jfxx_code = 0;
  bool m_adobe = false;
  int32_t m_adobe_version = 0, m_adobe_flags0 = 0, m_adobe_flags1 = 0, m_adobe_transform = 0;
  // MCU geometry.
  int32_t m_mcus_across = 0;
  int32_t m_mcus_down = 0;
  int32_t m_mcu_width = 0;
  int32_t m_mcu_height = 0;
  int32_t m_plane_width = 0;
  int32_t m_plane_height = 0;
  int32_t m_pad_x = 0;
  int32_t m_pad_y = 0;
  // Restart.
  int32_t m_mcus_to_restart = 0;
  int32_t m_next_restart = 0;
  // Scan.
  int32_t m_ls = 0;
  int32_t m_last_scan_component = 0;
  int32_t m_ss = 0, m_se = 0, m_al = 0, m_ah = 0;
  // Progressive bookkeeping.
  bool m_dc_scan_done = false;
  int32_t m_ac_scans_done = 0;
  // Current marker code (0 = none pending).
  int32_t m_marker = 0;
  // Buffers.
  uint8_t* m_image_coef = nullptr;  // whole-image coefficients (progressive only; never made)
  int16_t* m_coef_row = nullptr;    // one MCU row of coefficients (in the scratch block)
  uint8_t* m_block_ac = nullptr;    // per block of the row: 1 when it has AC coefficients
  uint8_t* m_buf[kMaxComponents][3] = {};  // per component: plane, up-sampling buffer, saved row
  uint8_t* m_scratch = nullptr;     // the decode's buffers; kept and grown for the decoder's life
  size_t m_scratch_size = 0;
  int32_t m_std_quality[kMaxTables] = {};  // quality of a tile's standard table in the slot, 0: other
  int32_t m_blocks_per_mcu = 1;
  int32_t m_buf_width = 0;  // width of the component planes of this tile
  // Tile.
  int32_t m_tile_mcus = 0;
  int32_t m_tile_x = 0;
  int32_t m_tile_row_width = 0;
  int32_t m_tile_start_column = 0;
  int32_t m_scans_decoded = 0;
  bool m_scan_started = false;
  bool m_header_complete = false;  // the header pass stopped at a scan header
  int32_t m_row_count = 0;  // MCUs decoded in the current row
  // Components and tables.
  CJPEGColorComponent* m_comp[kMaxComponents] = {};
  CJPEGDecoderQuantTable m_qt[kMaxTables];
  CJPEGDecoderHuffmanTable m_dc[kMaxTables];
  CJPEGDecoderHuffmanTable m_ac[kMaxTables];
  CJPEGDecoderHuffmanState m_state;
  const prim::DecKernels* m_kernels = nullptr;
};

}  // namespace zyk::tiles
