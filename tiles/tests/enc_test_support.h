// Shared by the encoder tests and the encode benchmark: synthetic frames, a tile collector, and
// the oracle that re-wraps a tile as a standard baseline JPEG (one MCU row, our tables) so that
// libjpeg-turbo can decode it. libjpeg-turbo is used here only, never by the library.
#pragma once

#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "tiles/library/encoder.h"
#include "tiles/library/quant_tables.h"
#include "tiles/library/tile_stream.h"
#include "tiles/primitives/jpeg_tables.h"

namespace zyk::tiles::test {

// ---------- frames (4 bytes per pixel, B G R A) ----------

// Gradients, hard edges, text-like strokes and a band of noise.
inline std::vector<uint8_t> MixFrame(int w, int h, uint32_t seed = 1) {
  std::vector<uint8_t> f(static_cast<size_t>(w) * h * 4);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &f[(static_cast<size_t>(y) * w + x) * 4];
      int b = x * 255 / std::max(1, w - 1), g = y * 255 / std::max(1, h - 1), r = (x + y) & 255;
      if (((x / 37) + (y / 23)) % 3 == 0) { r = 220; g = 40; b = 30; }           // flat blocks
      if (y % 19 < 2 && (x / 7) % 4 != 0) { r = g = b = 10; }                    // strokes
      if (x % 53 == 0 || (x % 53 == 1 && y % 2 == 0)) { r = g = b = 250; }      // thin lines
      if (y > h * 3 / 4) { r = byte(rng); g = byte(rng); b = byte(rng); }        // noise band
      p[0] = static_cast<uint8_t>(b);
      p[1] = static_cast<uint8_t>(g);
      p[2] = static_cast<uint8_t>(r);
      p[3] = static_cast<uint8_t>((x * 7 + y * 3) & 255);
    }
  return f;
}

inline std::vector<uint8_t> NoiseFrame(int w, int h, uint32_t seed = 2) {
  std::vector<uint8_t> f(static_cast<size_t>(w) * h * 4);
  std::mt19937 rng(seed);
  for (uint8_t& v : f) v = static_cast<uint8_t>(rng());
  return f;
}

// Every byte 0 or 255: the largest coded blocks there are.
inline std::vector<uint8_t> BinaryNoiseFrame(int w, int h, uint32_t seed = 3) {
  std::vector<uint8_t> f(static_cast<size_t>(w) * h * 4);
  std::mt19937 rng(seed);
  for (uint8_t& v : f) v = (rng() & 1) ? 255 : 0;
  return f;
}

// Flat-shaded gears on a dark background, as a GL demo renders them.
inline std::vector<uint8_t> GearsFrame(int w, int h) {
  std::vector<uint8_t> f(static_cast<size_t>(w) * h * 4);
  struct Gear { double cx, cy, r0, r1, teeth; uint8_t b, g, r; };
  const Gear gears[3] = {{0.38, 0.55, 0.10, 0.26, 20, 20, 20, 200},
                         {0.68, 0.55, 0.05, 0.14, 10, 20, 200, 20},
                         {0.40, 0.20, 0.06, 0.14, 10, 200, 20, 20}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &f[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = p[1] = p[2] = 0;
      p[3] = 255;
      for (const Gear& g : gears) {
        const double dx = (x - g.cx * w) / h, dy = (y - g.cy * h) / h;
        const double rr = std::sqrt(dx * dx + dy * dy), a = std::atan2(dy, dx);
        const double outer = g.r1 + (std::sin(a * g.teeth) > 0 ? 0.03 : 0.0);
        if (rr > g.r0 && rr < outer) {
          const double shade = 0.6 + 0.4 * std::cos(a * 3);  // flat facets
          p[0] = static_cast<uint8_t>(g.b * shade);
          p[1] = static_cast<uint8_t>(g.g * shade);
          p[2] = static_cast<uint8_t>(g.r * shade);
        }
      }
    }
  return f;
}

// ---------- encoding into collected tiles ----------

struct EncodedBlock {
  int tile, quality, component;
  int16_t coef[64];
};

struct Encoded {
  std::vector<std::vector<uint8_t>> tiles;
  std::vector<EncodedBlock> blocks;
  JpegStatus status = JPEG_STATUS_OK;
  TileHeader after;  // the queue's template when the call returned
  int queue_pending_after = 0;
};

inline thread_local std::vector<std::vector<uint8_t>>* t_sink = nullptr;
inline void CollectTile(unsigned char* tile, int32_t length) { t_sink->emplace_back(tile, tile + length); }

struct RecordBlocks : CJPEGEncoder::BlockObserver {
  std::vector<EncodedBlock>* out;
  void Block(int tile, int quality, int component, const int16_t* coef) override {
    EncodedBlock b{tile, quality, component, {}};
    std::memcpy(b.coef, coef, sizeof b.coef);
    out->push_back(b);
  }
};

struct StripeParams {
  int x = 0, y = 0;       // stripe's place on screen
  int32_t frame = 7;      // template frame word
  int quality = 80;
  int sampling = JPEG_SAMPLING_420;
  int channels = 4;       // source bytes per pixel
  JpegColor source = JPEG_COLOR_BGR;
  JpegColor jpeg = JPEG_COLOR_YCBCR;
};

// pixels: width x height pixels of params.channels bytes, rows one after the other.
inline Encoded EncodeStripe(CJPEGEncoder& enc, const uint8_t* pixels, int width, int height,
                            const StripeParams& p, bool record = true) {
  Encoded e;
  TileQueue queue;
  queue.tmpl.frame = p.frame;
  queue.tmpl.x = static_cast<uint16_t>(p.x);
  queue.tmpl.y = static_cast<uint16_t>(p.y);
  queue.tmpl.w = static_cast<uint16_t>(width);
  queue.tmpl.h = static_cast<uint16_t>(height);
  RecordBlocks rec;
  rec.out = &e.blocks;
  enc.SetBlockObserver(record ? &rec : nullptr);
  t_sink = &e.tiles;
  enc.Clear();
  enc.AttachSource(pixels, p.channels * width, width, height, p.channels, p.source);
  enc.AttachDestination(enc.TileBuffer(), CJPEGEncoder::kTileBufferBytes, p.quality, p.sampling,
                        p.jpeg, JPEG_MODE_BASELINE, 0, 0);
  e.status = enc.EncodeTiles(&queue, enc.TileBuffer(), CollectTile, nullptr);
  enc.SetBlockObserver(nullptr);
  e.after = queue.tmpl;
  e.queue_pending_after = queue.pending + (queue.head != nullptr);
  return e;
}

// ---------- tile fields ----------

inline int U16le(const std::vector<uint8_t>& t, int off) { return t[off] | t[off + 1] << 8; }
inline int U16be(const std::vector<uint8_t>& t, int off) { return t[off] << 8 | t[off + 1]; }
inline int32_t I32le(const std::vector<uint8_t>& t, int off) {
  return static_cast<int32_t>(t[off] | t[off + 1] << 8 | t[off + 2] << 16 | static_cast<uint32_t>(t[off + 3]) << 24);
}
struct TileInfo {
  int len, mcus, x, y, w, h, quality, seg_h, seg_w, nf;
  int32_t frame;
};
inline TileInfo Info(const std::vector<uint8_t>& t) {
  return {U16le(t, tile_hdr::kLen), U16le(t, tile_hdr::kMcus), U16le(t, tile_hdr::kX),
          U16le(t, tile_hdr::kY), U16le(t, tile_hdr::kW), U16le(t, tile_hdr::kH),
          U16be(t, 34), U16be(t, 36), U16be(t, 38), t[40], I32le(t, tile_hdr::kFrame)};
}

// ---------- the oracle ----------

// A standard baseline JPEG holding the tile's MCUs side by side in one MCU row.
inline std::vector<uint8_t> Rewrap(const std::vector<uint8_t>& tile, int sampling) {
  const TileInfo in = Info(tile);
  const int nf = in.nf;
  std::vector<uint8_t> j;
  auto w8 = [&j](int v) { j.push_back(static_cast<uint8_t>(v)); };
  auto w16 = [&](int v) { w8(v >> 8); w8(v & 255); };
  w16(0xFFD8);
  if (nf == 3) {  // JFIF: the components are YCbCr
    const uint8_t app0[] = {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    w16(0xFFE0); w16(2 + sizeof app0);
    for (uint8_t b : app0) w8(b);
  } else {  // Adobe, transform 2: YCCK
    const uint8_t app14[] = {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 2};
    w16(0xFFEE); w16(2 + sizeof app14);
    for (uint8_t b : app14) w8(b);
  }
  for (int s = 0; s < 2; ++s) {
    w16(0xFFDB); w16(67); w8(s);
    const uint8_t* raw = StandardQuantTables(s, in.quality).raw_zigzag;
    for (int k = 0; k < 64; ++k) w8(raw[k]);
  }
  w16(0xFFC0); w16(8 + 3 * nf); w8(8);
  w16(McuHeight(sampling));
  w16(in.mcus * McuWidth(sampling));
  w8(nf);
  for (int i = 0; i < nf; ++i) { w8(tile[41 + 3 * i]); w8(tile[42 + 3 * i]); w8(tile[43 + 3 * i]); }
  const prim::HuffmanSpec* specs[4] = {&prim::kStdDcLuma, &prim::kStdAcLuma, &prim::kStdDcChroma,
                                       &prim::kStdAcChroma};
  const int ids[4] = {0x00, 0x10, 0x01, 0x11};
  for (int t = 0; t < 4; ++t) {
    w16(0xFFC4); w16(2 + 1 + 16 + specs[t]->count); w8(ids[t]);
    for (uint8_t b : specs[t]->bits) w8(b);
    for (int v = 0; v < specs[t]->count; ++v) w8(specs[t]->values[v]);
  }
  j.insert(j.end(), tile.begin() + 41 + 3 * nf, tile.end());  // SOS, coded data, EOI
  return j;
}

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  int warnings = 0;
};
inline void OnJpegError(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  longjmp(e->jump, 1);
}
inline void OnJpegMessage(j_common_ptr c, int level) {
  if (level < 0) ++reinterpret_cast<JpegError*>(c->err)->warnings;  // corrupt-data warnings
}

// Quantised coefficients per component, in libjpeg's block order (row-major over the
// component's blocks). Empty on a decode error or any corrupt-data warning (error set).
struct Coefficients {
  std::vector<std::vector<std::vector<int16_t>>> comp;  // [component][block][64]
  std::vector<int> blocks_wide;
  std::string error;
};
inline Coefficients ReadCoefficients(const std::vector<uint8_t>& jpeg) {
  Coefficients out;
  jpeg_decompress_struct d;
  JpegError err;
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = OnJpegError;
  err.mgr.emit_message = OnJpegMessage;
  if (setjmp(err.jump)) {
    out.error = err.message;
    out.comp.clear();
    jpeg_destroy_decompress(&d);
    return out;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), jpeg.size());
  jpeg_read_header(&d, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
  for (int c = 0; c < d.num_components; ++c) {
    const jpeg_component_info& ci = d.comp_info[c];
    std::vector<std::vector<int16_t>> blocks;
    for (JDIMENSION r = 0; r < ci.height_in_blocks; ++r) {
      JBLOCKARRAY row = (*d.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&d), arrays[c], r, 1, FALSE);
      for (JDIMENSION b = 0; b < ci.width_in_blocks; ++b) blocks.emplace_back(row[0][b], row[0][b] + 64);
    }
    out.comp.push_back(std::move(blocks));
    out.blocks_wide.push_back(static_cast<int>(ci.width_in_blocks));
  }
  jpeg_finish_decompress(&d);
  if (err.warnings) {
    out.error = "corrupt-data warning";
    out.comp.clear();
  }
  jpeg_destroy_decompress(&d);
  return out;
}

// Decodes to 4-byte pixels (B G R x for YCbCr, C M Y K for YCCK) with box up-sampling.
inline bool DecodePixels(const std::vector<uint8_t>& jpeg, std::vector<uint8_t>* px, int* w, int* h) {
  jpeg_decompress_struct d;
  JpegError err;
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = OnJpegError;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), jpeg.size());
  jpeg_read_header(&d, TRUE);
  d.out_color_space = d.num_components == 4 ? JCS_CMYK : JCS_EXT_BGRX;
  d.do_fancy_upsampling = FALSE;
  d.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&d);
  *w = static_cast<int>(d.output_width);
  *h = static_cast<int>(d.output_height);
  px->assign(static_cast<size_t>(*w) * *h * 4, 0);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = px->data() + static_cast<size_t>(d.output_scanline) * *w * 4;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

// Puts the decoded MCUs of every tile back where they belong in a width x height image of
// 4-byte pixels (rows in buffer order). False when a tile fails to decode.
inline bool ReassembleFromTiles(const std::vector<std::vector<uint8_t>>& tiles, int sampling,
                                int width, int height, std::vector<uint8_t>* image) {
  const int mw = McuWidth(sampling), mh = McuHeight(sampling);
  const int across = (width + mw - 1) / mw;
  image->assign(static_cast<size_t>(width) * height * 4, 0);
  int mcu = 0;
  for (const auto& t : tiles) {
    std::vector<uint8_t> px;
    int w, h;
    if (!DecodePixels(Rewrap(t, sampling), &px, &w, &h)) return false;
    const int n = Info(t).mcus;
    for (int i = 0; i < n; ++i, ++mcu) {
      const int row = mcu / across, col = mcu % across;
      for (int yy = 0; yy < mh; ++yy)
        for (int xx = 0; xx < mw; ++xx) {
          const int X = col * mw + xx, Y = row * mh + yy;
          if (X >= width || Y >= height) continue;
          std::memcpy(&(*image)[(static_cast<size_t>(Y) * width + X) * 4],
                      &px[(static_cast<size_t>(yy) * w + i * mw + xx) * 4], 4);
        }
    }
  }
  return true;
}

// PSNR over the first `channels` bytes of each 4-byte pixel.
inline double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int channels = 3) {
  double se = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); i += 4)
    for (int c = 0; c < channels; ++c, ++n) {
      const double d = static_cast<double>(a[i + c]) - b[i + c];
      se += d * d;
    }
  if (se == 0) return 99.0;
  return 10 * std::log10(255.0 * 255.0 * n / se);
}

}  // namespace zyk::tiles::test
