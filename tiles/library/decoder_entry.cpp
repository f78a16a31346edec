#include "tiles/library/decoder_entry.h"

#include "tiles/library/thread_codecs.h"

namespace zyk::tiles {

namespace {

CJPEGDecoder* FreshDecoder(const uint8_t* bytes, int32_t len) {
  ThreadCodecs* codecs = GetThreadCodecs();
  if (!codecs) return nullptr;
  CJPEGDecoder* d = codecs->decoder;
  d->ReleaseBuffers();
  d->ResetState();
  d->AttachSource(bytes, len);
  return d;
}

}  // namespace

JpegStatus DecodeJpegTile(const uint8_t* jpeglet, int32_t len, uint8_t* dst, size_t dst_bytes,
                          int32_t mcu_count, int32_t x_offset, int32_t row_width,
                          int32_t dst_bpp) {
  CJPEGDecoder* d = FreshDecoder(jpeglet, len);
  if (!d) return JPEG_STATUS_NO_MEMORY;
  int32_t width = 0, height = 0, channels = 0;
  JpegStatus st = d->ReadTileHeader(&width, &height, &channels, nullptr, nullptr, nullptr);
  if (st != JPEG_STATUS_OK) return st;

  // Decoded form by component count; three bytes go straight into a four-byte destination.
  JpegColor colour = JPEG_COLOR_UNKNOWN;
  int32_t bytes = 0;
  switch (channels) {
    case 1: colour = JPEG_COLOR_RGB, bytes = 3; break;
    case 3: colour = JPEG_COLOR_BGR, bytes = 3; break;
    case 4: colour = JPEG_COLOR_CMYK, bytes = 4; break;
    default: return JPEG_STATUS_UNSUPPORTED;  // two components have no decoded form
  }
  if ((dst_bpp != 3 && dst_bpp != 4) || bytes > dst_bpp) return JPEG_STATUS_UNSUPPORTED;
  const int64_t step = static_cast<int64_t>(width) * dst_bpp;
  if (step > INT32_MAX) return JPEG_STATUS_BAD_LENGTH;
  d->AttachDestination(dst, static_cast<int32_t>(step), width, height, dst_bpp, colour, 8,
                       dst ? dst_bytes : 0);
  st = d->DecodeTile(mcu_count, x_offset, row_width);
  // Refusals come before the scan writes anything; once it has run, what follows it (errors in
  // the coded data, junk after the scan) does not make the tile a failure.
  if (d->scan_decoded()) return JPEG_STATUS_OK;
  return st != JPEG_STATUS_OK ? st : JPEG_STATUS_BAD_SCAN;
}

JpegStatus ReadJpegTileHeader(const uint8_t* jpeglet, int32_t len, int32_t* width,
                              int32_t* height, int32_t* channels, JpegColor* colour,
                              JpegSampling* sampling, int32_t* precision) {
  CJPEGDecoder* d = FreshDecoder(jpeglet, len);
  if (!d) return JPEG_STATUS_NO_MEMORY;
  return d->ReadTileHeader(width, height, channels, colour, sampling, precision);
}

}  // namespace zyk::tiles
