// The built-in run-length codec, with the patch codec's interface (see patch/zyk_patch.h).
//
// Format: 4-byte runs {byte 0, byte 1, byte 2 of the pixel, run length - 1}, one run at most 256
// pixels, never across the end of a row; only a pixel's first three bytes are compared and kept.
// Codec word 1.
#pragma once

#include "patch/zyk_patch.h"

// One 4-byte run codes at most 256 pixels: a payload of n bytes decodes to at most 64n pixels.
inline constexpr long long kRleMostPixelsPerByte = 64;

int rle_compress(const void* pixels, int bpp, int width, int height, void** out,
                 jrt_free_fn* free_out, int* size_out, int* codec_word,
                 const codec_params* params);

// Decodes into row_width x height pixels (bpp 3 or 4; with 4 the fourth byte of each pixel is
// left as it was). The runs are checked before anything is written: a payload whose runs do not
// cover exactly row_width x height pixels, whose length is not a whole number of runs, or that
// comes with bpp other than 3 or 4 or a negative size is refused (result 0, nothing written).
int rle_decompress(const void* in, int bpp, int width, int x, int y, int row_width, int height,
                   int in_len, void* out, int codec_word);

// 1 when the payload is a whole number of runs covering exactly `pixels` pixels: what
// rle_decompress checks before it writes.
int rle_covers(const void* in, int in_len, unsigned long long pixels);

// Where the next pixel of a payload comes from: its run, and the pixels of that run already
// decoded.
struct rle_cursor {
  long long run = 0;
  int used = 0;
};

// Decodes the next `pixels` pixels of a payload rle_covers accepted into 4-byte pixels whose
// fourth byte is zero (what rle_decompress leaves in a zeroed buffer), and moves the cursor past
// them; a run may end beyond them. The caller keeps within the payload's pixels.
void rle_decode_next(const void* in, rle_cursor* at, unsigned long long pixels, void* out);
