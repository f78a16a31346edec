#include "fuzz/tiles/tiles_target.h"

#include <cstring>
#include <memory>
#include <vector>

#include "tiles/library/decoder_entry.h"

namespace {

using zyk::tiles::JpegStatus;

// Decodes into a destination of exactly the size the header asks for (a heap block, so that
// ASan sees any write past it). Frames above 1 MiB are skipped to keep runs fast.
int DecodeExact(const uint8_t* jpeg, size_t len, int mcus, int x, int row_w, int bpp) {
  int32_t w = 0, h = 0;
  JpegStatus st = zyk::tiles::ReadJpegTileHeader(jpeg, static_cast<int32_t>(len), &w, &h, nullptr,
                                                 nullptr, nullptr, nullptr);
  if (st != zyk::tiles::JPEG_STATUS_OK) return st;
  const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * bpp;
  if (bytes == 0 || bytes > (size_t{1} << 20)) return -100;
  std::unique_ptr<uint8_t[]> dst(new uint8_t[bytes]);
  std::memset(dst.get(), 0, bytes);
  if (mcus < 0) {  // the whole image: at least as many MCUs as it has, rows of its width
    mcus = ((w + 7) / 8) * ((h + 7) / 8);
    row_w = w;
  }
  return zyk::tiles::DecodeJpegTile(jpeg, static_cast<int32_t>(len), dst.get(), bytes, mcus, x,
                                    row_w, bpp);
}

}  // namespace

int FuzzTileDecode(const uint8_t* data, size_t size) {
  if (size < kTileFuzzPrefix || size > 65536) return -100;
  const int mcus = data[0] | data[1] << 8;
  const int x = data[2] | data[3] << 8;
  const int row_w = data[4] | data[5] << 8;
  const int bpp = (data[6] & 1) ? 4 : 3;
  // The jpeglet in a block of its own size, as the receiver's copy is.
  const size_t len = size - kTileFuzzPrefix;
  std::unique_ptr<uint8_t[]> jpeglet(new uint8_t[len ? len : 1]);
  std::memcpy(jpeglet.get(), data + kTileFuzzPrefix, len);
  return DecodeExact(jpeglet.get(), len, mcus, x, row_w, bpp);
}

int FuzzJpegDecode(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return -100;
  std::unique_ptr<uint8_t[]> jpeg(new uint8_t[size ? size : 1]);
  std::memcpy(jpeg.get(), data, size);
  const int four = DecodeExact(jpeg.get(), size, -1, 0, 0, 4);
  DecodeExact(jpeg.get(), size, -1, 0, 0, 3);  // four components have no three-byte form
  return four;
}
