// The patch codec: a lossless stripe codec loaded by name ("zyk_patch") by the transport's codec
// loaders, also met by the built-in run-length codec. Both exports return non-zero on success.
//
// CompressPatch compresses width x height pixels of bpp bytes each (rows consecutive, no gaps)
// into a buffer it owns (outputs are reused); the caller releases it, from any thread, with the
// returned free function. It may be called from several threads at once.
//
// DecompressPatch decodes into the caller's buffer of bpp x row_width x height bytes, every byte
// of which it writes on success; x and y are passed through. A payload that is not one
// CompressPatch made for exactly that size is refused (result 0) without writing outside the
// buffer. Safe from several threads at once.
#pragma once

#include <cstdint>

#include "platform/export.h"

// Releases a buffer that the module which made it allocated.
typedef void (*jrt_free_fn)(void* buf);

// Quality and sampling of the tile codec; the patch codec ignores them. Defined by the tile
// codec's interface.
struct codec_params;

typedef int (*CompressPatch_fn)(const void* pixels, int bpp, int width, int height, void** out,
                                jrt_free_fn* free_out, int* size_out, int* codec_word,
                                const codec_params* params);
typedef int (*DecompressPatch_fn)(const void* in, int bpp, int width, int x, int y, int row_width,
                                  int height, int in_len, void* out, int codec_word);

ZYK_API int CompressPatch(const void* pixels, int bpp, int width, int height, void** out,
                          jrt_free_fn* free_out, int* size_out, int* codec_word,
                          const codec_params* params);
ZYK_API int DecompressPatch(const void* in, int bpp, int width, int x, int y, int row_width,
                            int height, int in_len, void* out, int codec_word);
