// The exports of libzyk_tiles.so: the tiled JPEG codec of the UDP frame transport. Unmangled
// names; every other symbol of the library is hidden. Results: CompressTilesPatch always 1;
// DecompressTilesPatch 1 when the tile was decoded, 0 when it was refused (its header cannot be
// parsed, or it does not fit the destination) - nothing is then written.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct codec_params;
namespace zyk::tiles {
struct TileQueue;
}

using zyk_tile_emit_fn = void (*)(unsigned char* tile, int32_t length);

ZYK_API int CompressTilesPatch(const void* pixels, int bpp, int width, int height,
                               zyk::tiles::TileQueue* queue, void* unused, int* codec_word,
                               const codec_params* params, zyk_tile_emit_fn emit);
ZYK_API int DecompressTilesPatch(const void* jpeglet, int bpp, int pixel_count, int length,
                                 int mcu_count, int x_offset, int row_width, void* out);
ZYK_API int zyk_jpeg_encode_tiles(const void* pixels, int width, int height,
                                  const codec_params* params, void* unused, int bpp,
                                  zyk::tiles::TileQueue* queue, zyk_tile_emit_fn emit);
// Returns the JpegStatus of the decode (0 decoded, negative refused).
ZYK_API int zyk_jpeg_decode_tiles(const void* jpeglet, int length, void* dst, int mcu_count,
                                  int x_offset, int row_width, int dst_bytes, int bpp);
// Returns the JpegStatus of the header pass; the outputs are written only on success.
ZYK_API int zyk_jpeg_read_header_tiles(const void* jpeglet, int length, int* width, int* height,
                                       int* channels, int* colour, int* sampling,
                                       int* precision);
ZYK_API unsigned char* zyk_rgba_to_rgb_tiles(const unsigned char* src, int count_a, int count_b,
                                             unsigned char* dst);
ZYK_API unsigned char* zyk_bgra_to_rgb_tiles(const unsigned char* src, int count_a, int count_b,
                                             unsigned char* dst);
ZYK_API void zyk_jpeg_tiles_free(void* block);
