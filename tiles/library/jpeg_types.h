// Enumerations, status codes and the colour component record shared by the tile encoder and
// decoder. Values are fixed: the sampling codes equal codec_params' JRT_SAMPLING_* values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace zyk::tiles {

enum JpegColor : int32_t {
  JPEG_COLOR_UNKNOWN = 0,
  JPEG_COLOR_GRAY = 1,
  JPEG_COLOR_RGB = 2,
  JPEG_COLOR_BGR = 3,
  JPEG_COLOR_YCBCR = 4,
  JPEG_COLOR_CMYK = 5,
  JPEG_COLOR_YCCK = 6,
};

enum JpegSampling : int32_t {
  JPEG_SAMPLING_444 = 0,    // no chroma subsampling
  JPEG_SAMPLING_422 = 1,    // chroma at half width
  JPEG_SAMPLING_420 = 2,    // chroma at half width and half height
  JPEG_SAMPLING_OTHER = 3,  // any other combination of factors
};

enum JpegMode : int32_t {
  JPEG_MODE_BASELINE = 0,  // also extended sequential (SOF1)
  JPEG_MODE_PROGRESSIVE = 1,
  JPEG_MODE_LOSSLESS = 2,
};

// 0 is success; -7 is deliberately unused.
enum JpegStatus : int32_t {
  JPEG_STATUS_OK = 0,
  JPEG_STATUS_UNSUPPORTED = -1,
  JPEG_STATUS_PRIMITIVE_FAILED = -2,
  JPEG_STATUS_END_OF_DATA = -3,
  JPEG_STATUS_NO_MEMORY = -4,
  JPEG_STATUS_BAD_LENGTH = -5,
  JPEG_STATUS_BAD_HUFFMAN_TABLE = -6,
  JPEG_STATUS_BAD_SCAN = -8,
  JPEG_STATUS_BAD_FRAME = -9,
  JPEG_STATUS_UNKNOWN_COMPONENT = -10,
  JPEG_STATUS_BAD_SAMPLING = -11,
};

// Sample buffers of the codec: 64-byte aligned so every SIMD kernel may use aligned loads, and
// padded to a whole number of alignment units so a kernel's last vector stays inside.
constexpr size_t kJpegBufferAlign = 64;

inline uint8_t* JpegMalloc(size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > SIZE_MAX - kJpegBufferAlign) return nullptr;
  const size_t rounded = (bytes + kJpegBufferAlign - 1) / kJpegBufferAlign * kJpegBufferAlign;
  return static_cast<uint8_t*>(std::aligned_alloc(kJpegBufferAlign, rounded));
}

inline void JpegFree(void* p) { std::free(p); }

// One colour component of a frame. Created by the frame parsers and by the encoder; owned by the
// codec object that holds it, which uses it from one thread.
class CJPEGColorComponent {
 public:
  CJPEGColorComponent() = default;
  CJPEGColorComponent(const CJPEGColorComponent&) = delete;
  CJPEGColorComponent& operator=(const CJPEGColorComponent&) = delete;
  virtual ~CJPEGColorComponent() {
    for (uint8_t*& b : buffers) {
      if (b) JpegFree(b);
      b = nullptr;
    }
  }

  int32_t id = 0;     // frame component identifier (tiles: the index 0..Nf-1)
  int32_t index = 0;  // position in the frame
  int32_t h = 0;      // sampling factors
  int32_t v = 0;
  int32_t h_factor = 0;  // resampling factors (1 or 2)
  int32_t v_factor = 0;
  int32_t blocks_per_mcu = 0;  // h * v (set by the encoder)
  int32_t tq = 0;              // quantisation table selector
  int32_t td = 0;              // DC Huffman table selector
  int32_t ta = 0;              // AC Huffman table selector
  int32_t ac_scans_done = 0;   // progressive decoding
  int16_t dc_pred = 0;
  // The encoder's three buffers, each from JpegMalloc, released by the destructor. (The
  // decoder keeps a tile's plane, up-sampling buffer and saved chroma row in one scratch block
  // of its own, so they stay empty there.)
  uint8_t* buffers[3] = {nullptr, nullptr, nullptr};
  size_t buffer_size[3] = {0, 0, 0};
  uint8_t* rows[2] = {nullptr, nullptr};  // lossless decoding / encoder's own use
};

}  // namespace zyk::tiles
