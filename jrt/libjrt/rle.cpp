// Built-in run-length codec.
#include "jrt/libjrt/rle.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxRun = 256;  // the run length travels as length - 1 in one byte
constexpr uint32_t kRgbMask = 0x00FFFFFF;  // a pixel's first three bytes, read little-endian

void rle_free(void* buf) { std::free(buf); }

inline uint32_t load_rgb(const uint8_t* p, int bpp) {
  if (bpp == 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v & kRgbMask;
  }
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
}

inline void store_rgb(uint8_t* p, uint32_t rgb) {
  p[0] = uint8_t(rgb);
  p[1] = uint8_t(rgb >> 8);
  p[2] = uint8_t(rgb >> 16);
}

// One row into runs; returns the runs written.
size_t encode_row(const uint8_t* row, int bpp, int width, uint8_t* out) {
  size_t runs = 0;
  int x = 0;
  while (x < width) {
    const uint32_t rgb = load_rgb(row + size_t(x) * bpp, bpp);
    const int end = x + kMaxRun < width ? x + kMaxRun : width;
    int n = 1;
    while (x + n < end && load_rgb(row + size_t(x + n) * bpp, bpp) == rgb) ++n;
    const uint32_t run = rgb | uint32_t(n - 1) << 24;
    std::memcpy(out + 4 * runs, &run, 4);  // little-endian: bytes 0..2 the pixel, 3 the length
    ++runs;
    x += n;
  }
  return runs;
}

}  // namespace

int rle_compress(const void* pixels, int bpp, int width, int height, void** out,
                 jrt_free_fn* free_out, int* size_out, int* codec_word,
                 const codec_params* /*params*/) {
  if ((bpp != 3 && bpp != 4) || width < 0 || height < 0 || !out || !free_out || !size_out ||
      !codec_word)
    return 0;
  const size_t pixel_count = size_t(width) * size_t(height);
  // Worst case one run per pixel; the payload length must fit the message header's int.
  if (pixel_count > size_t(INT32_MAX) / 4 || (pixel_count && !pixels)) return 0;
  auto* buf = static_cast<uint8_t*>(std::malloc(pixel_count ? pixel_count * 4 : 1));
  if (!buf) return 0;
  const auto* src = static_cast<const uint8_t*>(pixels);
  const size_t stride = size_t(width) * bpp;
  size_t runs = 0;
  for (int y = 0; y < height; ++y) runs += encode_row(src + y * stride, bpp, width, buf + 4 * runs);
  *out = buf;
  *free_out = rle_free;
  *size_out = int(runs * 4);
  *codec_word = 1;
  return 1;
}

int rle_decompress(const void* in, int bpp, int /*width*/, int /*x*/, int /*y*/, int row_width,
                   int height, int in_len, void* out, int /*codec_word*/) {
  if ((bpp != 3 && bpp != 4) || row_width < 0 || height < 0 || in_len < 0 || in_len % 4 != 0)
    return 0;
  const uint64_t pixel_count = uint64_t(row_width) * uint64_t(height);
  const auto* src = static_cast<const uint8_t*>(in);
  if ((in_len && !src) || (pixel_count && !out)) return 0;
  const size_t runs = size_t(in_len) / 4;

  // The runs must cover the destination exactly; checked before a byte is written.
  if (!rle_covers(in, in_len, pixel_count)) return 0;

  auto* dst = static_cast<uint8_t*>(out);
  for (size_t i = 0; i < runs; ++i) {
    const uint8_t* run = src + 4 * i;
    const uint32_t rgb = uint32_t(run[0]) | uint32_t(run[1]) << 8 | uint32_t(run[2]) << 16;
    const int n = run[3] + 1;
    if (bpp == 4) {
      // Whole-word stores keep each pixel's fourth byte and let the compiler vectorise the run.
      for (int k = 0; k < n; ++k, dst += 4) {
        uint32_t v;
        std::memcpy(&v, dst, 4);
        v = (v & ~kRgbMask) | rgb;
        std::memcpy(dst, &v, 4);
      }
    } else {
      for (int k = 0; k < n; ++k, dst += 3) store_rgb(dst, rgb);
    }
  }
  return 1;
}

int rle_covers(const void* in, int in_len, unsigned long long pixels) {
  if (in_len < 0 || in_len % 4 != 0 || (in_len && !in)) return 0;
  const auto* src = static_cast<const uint8_t*>(in);
  uint64_t covered = 0;
  for (size_t i = 0; i < size_t(in_len) / 4; ++i) {
    covered += uint64_t(src[4 * i + 3]) + 1;
    if (covered > pixels) return 0;
  }
  return covered == pixels;
}

void rle_decode_next(const void* in, rle_cursor* at, unsigned long long pixels, void* out) {
  const auto* src = static_cast<const uint8_t*>(in);
  auto* dst = static_cast<uint8_t*>(out);
  while (pixels > 0) {
    const uint8_t* run = src + 4 * size_t(at->run);
    const uint32_t rgb = uint32_t(run[0]) | uint32_t(run[1]) << 8 | uint32_t(run[2]) << 16;
    const int left = run[3] + 1 - at->used;
    const int n = uint64_t(left) < pixels ? left : int(pixels);
    for (int k = 0; k < n; ++k, dst += 4) std::memcpy(dst, &rgb, 4);
    pixels -= uint64_t(n);
    if (n == left) {
      ++at->run;
      at->used = 0;
    } else {
      at->used += n;
    }
  }
}
