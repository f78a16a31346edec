// The patch codec: LZ4 over the stripe's rows, behind a small header that lets the decoder refuse
// any payload not made for the destination it is given.
//
// Payload: "ZP", version (1), bytes per pixel, raw size (u32 little-endian), then one LZ4 block
// that decodes to exactly raw size bytes. Codec word 1.
#include "patch/zyk_patch.h"

#include <lz4.h>

#include <cstdint>
#include <cstring>

#include "common/buffer_pool.h"

namespace {

constexpr uint8_t kMagic0 = 'Z';
constexpr uint8_t kMagic1 = 'P';
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 8;
constexpr int kCodecWord = 1;  // "compressed" to the message header; the only word we make

// Outputs are reused: the sender releases each once every link has sent it, from whichever thread
// sent it last. A few stripes' worth stay idle; 64 MiB covers eight stripes of a 4K window.
constexpr size_t kIdleOutputs = 8;
constexpr size_t kIdleOutputBytes = 64u << 20;

zyk::buffer_pool& output_pool() {
  static zyk::buffer_pool* pool = new zyk::buffer_pool(kIdleOutputs, kIdleOutputBytes);
  return *pool;  // never destroyed: outputs may come back after static destruction began
}

// The module may be unloaded: what the pool keeps idle goes with it.
struct drain_at_unload {
  ~drain_at_unload() { output_pool().drain(); }
} g_drain;

// Each compressing thread keeps its own LZ4 state instead of building one on its stack per call.
thread_local LZ4_stream_t t_compress_state;

// bpp x w x h as a byte count LZ4 can take; false when it is out of range.
bool raw_size(int bpp, int width, int height, size_t* bytes) {
  if (bpp < 1 || bpp > 4 || width < 0 || height < 0) return false;
  const uint64_t n = uint64_t(bpp) * uint64_t(width) * uint64_t(height);
  if (n > LZ4_MAX_INPUT_SIZE) return false;
  *bytes = size_t(n);
  return true;
}

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

ZYK_API int CompressPatch(const void* pixels, int bpp, int width, int height, void** out,
                          jrt_free_fn* free_out, int* size_out, int* codec_word,
                          const codec_params* /*params*/) {
  size_t raw = 0;
  if (!out || !free_out || !size_out || !codec_word || !raw_size(bpp, width, height, &raw) ||
      (raw && !pixels))
    return 0;
  const int bound = LZ4_compressBound(int(raw));
  auto* buf = static_cast<uint8_t*>(output_pool().take(kHeaderSize + size_t(bound)));
  if (!buf) return 0;
  buf[0] = kMagic0;
  buf[1] = kMagic1;
  buf[2] = kVersion;
  buf[3] = uint8_t(bpp);
  put_u32(buf + 4, uint32_t(raw));
  int packed = 0;
  if (raw) {
    packed = LZ4_compress_fast_extState(&t_compress_state, static_cast<const char*>(pixels),
                                        reinterpret_cast<char*>(buf + kHeaderSize), int(raw),
                                        bound, 1);
    if (packed <= 0) {
      zyk::buffer_pool::release(buf);
      return 0;
    }
  }
  *out = buf;
  *free_out = zyk::buffer_pool::release;
  *size_out = int(kHeaderSize) + packed;
  *codec_word = kCodecWord;
  return 1;
}

ZYK_API int DecompressPatch(const void* in, int bpp, int /*width*/, int /*x*/, int /*y*/,
                            int row_width, int height, int in_len, void* out, int codec_word) {
  size_t raw = 0;
  if (codec_word != kCodecWord || !in || in_len < int(kHeaderSize) ||
      !raw_size(bpp, row_width, height, &raw) || (raw && !out))
    return 0;
  const auto* p = static_cast<const uint8_t*>(in);
  if (p[0] != kMagic0 || p[1] != kMagic1 || p[2] != kVersion || p[3] != bpp ||
      get_u32(p + 4) != raw)
    return 0;
  const int packed = in_len - int(kHeaderSize);
  if (raw == 0) return packed == 0;
  // LZ4_decompress_safe never writes past the capacity and never reads past the input.
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(p + kHeaderSize),
                                    static_cast<char*>(out), packed, int(raw));
  return n == int(raw) ? 1 : 0;
}
