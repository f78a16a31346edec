// C entry points of libzyk_tiles.so. Each is a thin wrapper: no exception leaves the library.
#include "tiles/zyk_tiles.h"

#include "tiles/library/codec_params.h"
#include "tiles/library/decoder_entry.h"
#include "tiles/library/thread_codecs.h"
#include "tiles/library/tile_queue.h"

namespace {

// The OpenGL enum values of GL_RGB and GL_RGBA, the only formats CompressTilesPatch encodes.
constexpr int32_t kGlRgb = 0x1907;
constexpr int32_t kGlRgba = 0x1908;

// Writes count_a*count_b 3-byte pixels from 4-byte ones and returns one past the last byte
// written, e.g. 2 pixels give dst+6. The product is taken in 64 bits so large counts do not
// overflow int; a non-positive count writes nothing and returns dst. swap exchanges bytes 0 and 2.
unsigned char* DropFourthByte(const unsigned char* src, int count_a, int count_b,
                              unsigned char* dst, bool swap) {
  if (count_a <= 0 || count_b <= 0) return dst;
  const int64_t n = static_cast<int64_t>(count_a) * count_b;
  for (int64_t i = 0; i < n; ++i, src += 4, dst += 3) {
    dst[0] = src[swap ? 2 : 0];
    dst[1] = src[1];
    dst[2] = src[swap ? 0 : 2];
  }
  return dst;
}

}  // namespace

int CompressTilesPatch(const void* pixels, int bpp, int width, int height,
                       zyk::tiles::TileQueue* queue, void* unused, int* codec_word,
                       const codec_params* params, zyk_tile_emit_fn emit) {
  // The word is set before any check, so callers see 1 even when nothing is encoded.
  if (codec_word) *codec_word = 1;
  // A null params or another format emits no tiles; the encoder's result is not passed on.
  if (params && (params->gl_format == kGlRgb || params->gl_format == kGlRgba))
    zyk_jpeg_encode_tiles(pixels, width, height, params, unused, bpp, queue, emit);
  return 1;
}

int zyk_jpeg_encode_tiles(const void* pixels, int width, int height, const codec_params* params,
                          void* /*unused*/, int bpp, zyk::tiles::TileQueue* queue,
                          zyk_tile_emit_fn emit) {
  using namespace zyk::tiles;
  // Refuses null inputs, empty sizes and pixel sizes other than 3 or 4 bytes before touching the
  // thread's encoder.
  if (!pixels || !params || !queue || !emit || width <= 0 || height <= 0) return 0;
  if (bpp != 3 && bpp != 4) return 0;
  // GL_RGB: R,G,B; GL_RGBA: the stripes' B,G,R,A, coded as YCbCr, or all four bytes as CMYK
  // (YCCK) with keep_alpha. The encoder reads 3- or 4-byte pixels as they come.
  JpegColor source = JPEG_COLOR_UNKNOWN, jpeg = JPEG_COLOR_UNKNOWN;
  if (params->gl_format == kGlRgb) {
    source = JPEG_COLOR_RGB, jpeg = JPEG_COLOR_YCBCR;
  } else if (params->gl_format == kGlRgba && params->keep_alpha == 0) {
    source = JPEG_COLOR_BGR, jpeg = JPEG_COLOR_YCBCR;
  } else if (params->gl_format == kGlRgba && params->keep_alpha == 1 && bpp == 4) {
    source = JPEG_COLOR_CMYK, jpeg = JPEG_COLOR_YCCK;
  } else {
    return 0;
  }
  // One encoder per thread, so stripes encoded on different threads never share encoder state.
  ThreadCodecs* codecs = GetThreadCodecs();
  if (!codecs) return 0;
  CJPEGEncoder& enc = *codecs->encoder;
  // Clears state left by this thread's previous stripe before attaching the new source.
  enc.Clear();
  // Rows are read tightly packed: stride bpp*width bytes.
  enc.AttachSource(static_cast<const uint8_t*>(pixels), bpp * width, width, height, bpp, source);
  // Tiles are coded into the encoder's own buffer of kTileBufferBytes and handed to emit from
  // there.
  enc.AttachDestination(enc.TileBuffer(), CJPEGEncoder::kTileBufferBytes, params->quality,
                        params->sampling, jpeg, JPEG_MODE_BASELINE, 0, 0);
  enc.EncodeTiles(queue, enc.TileBuffer(), emit, nullptr);  // failures end the stripe silently
  return 0;
}

int DecompressTilesPatch(const void* jpeglet, int bpp, int pixel_count, int length,
                         int mcu_count, int x_offset, int row_width, void* out) {
  // A non-positive pixel count or bpp gives a capacity of 0 bytes. The product is taken in 64
  // bits.
  const int64_t bytes = pixel_count > 0 && bpp > 0 ? static_cast<int64_t>(pixel_count) * bpp : 0;
  const zyk::tiles::JpegStatus st = zyk::tiles::DecodeJpegTile(
      static_cast<const uint8_t*>(jpeglet), length, static_cast<uint8_t*>(out),
      static_cast<size_t>(bytes), mcu_count, x_offset, row_width, bpp);
  // Collapses the JpegStatus to 1 (decoded) or 0 (refused).
  return st == zyk::tiles::JPEG_STATUS_OK ? 1 : 0;
}

int zyk_jpeg_decode_tiles(const void* jpeglet, int length, void* dst, int mcu_count, int x_offset,
                          int row_width, int dst_bytes, int bpp) {
  // Unlike DecompressTilesPatch, returns the raw status; a negative dst_bytes becomes a capacity
  // of 0.
  return zyk::tiles::DecodeJpegTile(static_cast<const uint8_t*>(jpeglet), length,
                                    static_cast<uint8_t*>(dst),
                                    dst_bytes > 0 ? static_cast<size_t>(dst_bytes) : 0, mcu_count,
                                    x_offset, row_width, bpp);
}

int zyk_jpeg_read_header_tiles(const void* jpeglet, int length, int* width, int* height,
                               int* channels, int* colour, int* sampling, int* precision) {
  using namespace zyk::tiles;
  // Decodes into locals so the caller's outputs stay unchanged on failure; each non-null output is
  // then written.
  int32_t w = 0, h = 0, c = 0, p = 0;
  JpegColor col = JPEG_COLOR_UNKNOWN;
  JpegSampling s = JPEG_SAMPLING_444;
  const JpegStatus st =
      ReadJpegTileHeader(static_cast<const uint8_t*>(jpeglet), length, &w, &h, &c, &col, &s, &p);
  if (st != JPEG_STATUS_OK) return st;
  if (width) *width = w;
  if (height) *height = h;
  if (channels) *channels = c;
  if (colour) *colour = col;
  if (sampling) *sampling = s;
  if (precision) *precision = p;
  return JPEG_STATUS_OK;
}

unsigned char* zyk_rgba_to_rgb_tiles(const unsigned char* src, int count_a, int count_b,
                                     unsigned char* dst) {
  // Keeps byte order and drops the fourth byte.
  return DropFourthByte(src, count_a, count_b, dst, false);
}

unsigned char* zyk_bgra_to_rgb_tiles(const unsigned char* src, int count_a, int count_b,
                                     unsigned char* dst) {
  // Swaps bytes 0 and 2 of each pixel and drops the fourth, so BGRA becomes RGB.
  return DropFourthByte(src, count_a, count_b, dst, true);
}

void zyk_jpeg_tiles_free(void* block) { zyk::tiles::ReleaseTileBlock(block); }
