// Shared helpers of the decoder tests: synthetic frames, JPEGs made by libjpeg-turbo (the
// independent codec; tests only), their re-wrapping into tile jpeglets, and image comparison.
#pragma once

#include <turbojpeg.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tiles/library/quant_tables.h"
#include "tiles/primitives/jpeg_tables.h"

namespace zyk::tiles::test {

// A synthetic mix in B,G,R bytes: gradients, hard edges, text-like strokes and noise.
inline std::vector<uint8_t> SyntheticBgr(int w, int h, uint32_t seed = 7) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      const int band = (x / 37 + y / 23) % 4;
      int b = (x * 255) / (w > 1 ? w - 1 : 1), g = (y * 255) / (h > 1 ? h - 1 : 1), r = 128;
      if (band == 1) b = g = r = ((x / 4 + y / 4) & 1) ? 230 : 20;   // edges
      if (band == 2 && (x % 7 == 0 || y % 11 == 0)) b = g = r = 0;  // strokes
      if (band == 3) r = static_cast<int>(rng() & 255);             // noise
      p[0] = static_cast<uint8_t>(b);
      p[1] = static_cast<uint8_t>(g);
      p[2] = static_cast<uint8_t>(r);
    }
  }
  return px;
}

inline int TjSampling(int sampling) {
  return sampling == 0 ? TJSAMP_444 : sampling == 1 ? TJSAMP_422 : TJSAMP_420;
}

// A baseline JPEG of B,G,R pixels (standard tables, no optimisation), or a grey one.
inline std::vector<uint8_t> TjCompress(const std::vector<uint8_t>& bgr, int w, int h, int quality,
                                       int tj_sampling) {
  tjhandle c = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long len = 0;
  const int rc = tjCompress2(c, bgr.data(), w, 0, h, TJPF_BGR, &out, &len, tj_sampling, quality,
                             0);
  std::vector<uint8_t> jpeg;
  if (rc == 0) jpeg.assign(out, out + len);
  tjFree(out);
  tjDestroy(c);
  return jpeg;
}

// libjpeg-turbo's decoding into B,G,R (or grey copied to three bytes).
inline std::vector<uint8_t> TjDecompressBgr(const uint8_t* jpeg, size_t len, int w, int h) {
  tjhandle d = tjInitDecompress();
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3);
  const int rc = tjDecompress2(d, jpeg, static_cast<unsigned long>(len), out.data(), w, 0, h,
                               TJPF_BGR, 0);
  tjDestroy(d);
  if (rc != 0) out.clear();
  return out;
}

inline double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) {
    const double e = static_cast<double>(a[i]) - b[i];
    se += e * e;
  }
  if (se == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

struct JpegSegments {
  int width = 0, height = 0, nf = 0;
  int hv[4] = {}, tq[4] = {};
  int quant_ok = 0;            // DQT tables equal the library's at the expected quality
  std::vector<uint8_t> scan;   // SOS segment from FF DA to the end of the coded data (no EOI)
  size_t sos_header = 0;       // bytes of the SOS segment itself
};

// Splits a libjpeg-turbo baseline JPEG; checks its tables are the tile codec's at quality.
inline bool SplitJpeg(const std::vector<uint8_t>& j, int quality, JpegSegments* s) {
  size_t p = 2;
  while (p + 4 <= j.size()) {
    if (j[p] != 0xFF) return false;
    const int code = j[p + 1];
    const size_t len = static_cast<size_t>(j[p + 2] << 8 | j[p + 3]);
    const uint8_t* seg = &j[p + 4];
    if (code == 0xDB) {
      for (size_t q = 0; q + 65 <= len - 2; q += 65) {
        const int id = seg[q] & 15;
        const auto& ours = StandardQuantTables(id, quality);
        if (std::memcmp(ours.raw_zigzag, seg + q + 1, 64) == 0) ++s->quant_ok;
      }
    } else if (code == 0xC0) {
      s->height = seg[1] << 8 | seg[2];
      s->width = seg[3] << 8 | seg[4];
      s->nf = seg[5];
      for (int i = 0; i < s->nf && i < 4; ++i) {
        s->hv[i] = seg[6 + 3 * i + 1];
        s->tq[i] = seg[6 + 3 * i + 2];
      }
    } else if (code == 0xDA) {
      size_t end = j.size();
      if (end >= 2 && j[end - 2] == 0xFF && j[end - 1] == 0xD9) end -= 2;
      s->scan.assign(j.begin() + static_cast<long>(p), j.begin() + static_cast<long>(end));
      s->sos_header = len + 2;
      // Tiles name components by index: rewrite Cs to 0..Ns-1.
      const int ns = s->scan[4];
      for (int k = 0; k < ns; ++k) s->scan[5 + 2 * k] = static_cast<uint8_t>(k);
      return true;
    }
    p += 2 + len;
  }
  return false;
}

// A jpeglet: tile frame segment + the scan. height/width default to the JPEG's.
inline std::vector<uint8_t> MakeJpeglet(const JpegSegments& s, int quality, int height = -1,
                                        int width = -1) {
  std::vector<uint8_t> t = {0xFF, 0xDE};
  auto put16 = [&](int v) {
    t.push_back(static_cast<uint8_t>(v >> 8));
    t.push_back(static_cast<uint8_t>(v));
  };
  put16(quality);
  put16(height < 0 ? s.height : height);
  put16(width < 0 ? s.width : width);
  t.push_back(static_cast<uint8_t>(s.nf));
  for (int i = 0; i < s.nf; ++i) {
    t.push_back(static_cast<uint8_t>(i));
    t.push_back(static_cast<uint8_t>(s.hv[i]));
    t.push_back(static_cast<uint8_t>(s.tq[i]));
  }
  t.insert(t.end(), s.scan.begin(), s.scan.end());
  return t;
}

// B,G,R pixels to a jpeglet of one whole image (all its MCUs, libjpeg-turbo coded).
inline std::vector<uint8_t> JpegletOf(const std::vector<uint8_t>& bgr, int w, int h, int quality,
                                      int sampling, JpegSegments* out = nullptr) {
  const std::vector<uint8_t> jpeg = TjCompress(bgr, w, h, quality, TjSampling(sampling));
  JpegSegments s;
  if (jpeg.empty() || !SplitJpeg(jpeg, quality, &s)) return {};
  if (out) *out = s;
  return MakeJpeglet(s, quality);
}

}  // namespace zyk::tiles::test
