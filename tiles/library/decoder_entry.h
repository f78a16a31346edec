// The decoding entries behind the library's exports, on the calling thread's decoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tiles/library/jpeg_types.h"

namespace zyk::tiles {

// Decodes one jpeglet (or whole baseline JPEG) of len bytes: mcu_count MCUs, the first at
// x_offset in rows of row_width pixels. The image (the header's width x height, rows of
// width x dst_bpp bytes) goes to dst, which holds dst_bytes. One component gives R,G,B (equal
// bytes), three B,G,R, four the encoder's source bytes (C,M,Y,K); with dst_bpp 4 and three
// bytes decoded, each pixel's fourth byte is kept. Columns without decoded MCUs are left as
// they were. A header that cannot be parsed, a tile that does not fit dst, or a layout
// without a decoded form is refused before anything is written; errors in the coded data only
// end the MCU row they are in, and the rest decodes (JPEG_STATUS_OK).
JpegStatus DecodeJpegTile(const uint8_t* jpeglet, int32_t len, uint8_t* dst, size_t dst_bytes,
                          int32_t mcu_count, int32_t x_offset, int32_t row_width,
                          int32_t dst_bpp);

// The header pass alone. Outputs may be null.
JpegStatus ReadJpegTileHeader(const uint8_t* jpeglet, int32_t len, int32_t* width,
                              int32_t* height, int32_t* channels, JpegColor* colour,
                              JpegSampling* sampling, int32_t* precision);

}  // namespace zyk::tiles
