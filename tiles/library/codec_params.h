// codec_params: what the sender tells a codec about one stripe. Filled by the capture, copied
// into every queued stripe at the stream's quality, passed to CompressPatch and
// CompressTilesPatch by pointer and only read there.
#pragma once

#include <cstdint>

// Sampling codes (codec_params sampling); equal to the tile codec's JpegSampling values.
inline constexpr int32_t JRT_SAMPLING_444 = 0;
inline constexpr int32_t JRT_SAMPLING_422 = 1;
inline constexpr int32_t JRT_SAMPLING_420 = 2;

struct codec_params {
  int32_t param0 = 1972;   // set by the sender; no codec reads it
  int32_t quality = 60;    // JPEG quality 1..100
  int32_t sampling = JRT_SAMPLING_420;
  int32_t gl_format = 0x1908;  // GL_RGBA; GL_RGB (0x1907) also accepted
  int32_t keep_alpha = 0;  // 1: all four bytes coded as four components
};
static_assert(sizeof(codec_params) == 20, "the capture passes its size, 20");
