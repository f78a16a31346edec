// Tile decoding: whole images against libjpeg-turbo's decoding of the same coded data, the
// placement of a tile's MCUs, partial rows and columns, and the decoded pixel layouts.
#include <gtest/gtest.h>

#include <cstdio>
#include <jpeglib.h>

#include <ostream>
#include <vector>

#include "tiles/library/decoder_entry.h"
#include "tiles/tests/dec_test_util.h"

namespace zyk::tiles {
namespace {

using test::JpegletOf;
using test::Psnr;
using test::SyntheticBgr;

struct ImageCase {
  int w, h, quality, sampling, bpp;
  friend std::ostream& operator<<(std::ostream& o, const ImageCase& c) {
    return o << c.w << "x" << c.h << " q" << c.quality << " s" << c.sampling << " bpp" << c.bpp;
  }
};

class WholeImage : public ::testing::TestWithParam<ImageCase> {};

// Our up-sampling restarts at every MCU row (each tile decodes on its own), libjpeg's looks
// across rows, so 4:2:0 pixels differ slightly at MCU-row edges; the rest is near-identical.
TEST_P(WholeImage, MatchesLibjpegTurbo) {
  const ImageCase c = GetParam();
  const auto bgr = SyntheticBgr(c.w, c.h);
  const auto jpeglet = JpegletOf(bgr, c.w, c.h, c.quality, c.sampling);
  ASSERT_FALSE(jpeglet.empty());
  const auto jpeg = test::TjCompress(bgr, c.w, c.h, c.quality, test::TjSampling(c.sampling));
  const auto ref = test::TjDecompressBgr(jpeg.data(), jpeg.size(), c.w, c.h);

  const size_t n = static_cast<size_t>(c.w) * c.h;
  std::vector<uint8_t> out(n * c.bpp + 64, 0x5A);
  const int mcu_w = c.sampling ? 16 : 8, mcu_h = c.sampling == 2 ? 16 : 8;
  const int mcus = ((c.w + mcu_w - 1) / mcu_w) * ((c.h + mcu_h - 1) / mcu_h);
  ASSERT_EQ(JPEG_STATUS_OK, DecodeJpegTile(jpeglet.data(), static_cast<int32_t>(jpeglet.size()),
                                           out.data(), n * c.bpp, mcus, 0, c.w, c.bpp));
  std::vector<uint8_t> got(n * 3);
  for (size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) got[i * 3 + k] = out[i * c.bpp + k];
    if (c.bpp == 4) {
      ASSERT_EQ(out[i * 4 + 3], 0x5A) << "fourth byte of pixel " << i;
    }
  }
  for (size_t i = n * c.bpp; i < out.size(); ++i) ASSERT_EQ(out[i], 0x5A);
  EXPECT_GE(Psnr(got.data(), ref.data(), got.size()), c.sampling == 2 ? 38.0 : 60.0);

  // The same stream as an ordinary JPEG (SOI, DQT, DHT, SOF0) decodes to the same pixels.
  std::vector<uint8_t> plain(n * c.bpp, 0x5A);
  ASSERT_EQ(JPEG_STATUS_OK, DecodeJpegTile(jpeg.data(), static_cast<int32_t>(jpeg.size()),
                                           plain.data(), plain.size(), mcus, 0, c.w, c.bpp));
  EXPECT_EQ(0, std::memcmp(plain.data(), out.data(), plain.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Images, WholeImage,
    ::testing::Values(ImageCase{64, 32, 80, 0, 4}, ImageCase{203, 77, 80, 1, 4},
                      ImageCase{203, 77, 80, 2, 4}, ImageCase{203, 77, 10, 2, 3},
                      ImageCase{97, 35, 60, 0, 3}, ImageCase{17, 9, 100, 1, 3},
                      ImageCase{1, 1, 50, 2, 4}, ImageCase{640, 48, 60, 2, 4}));

// Codes 'count' MCUs of a one-MCU-row image as a jpeglet whose header says w x h: the MCU run of
// a tile, as the tiled writer would code it.
std::vector<uint8_t> McuRun(int count, int sampling, int w, int h, std::vector<uint8_t>* strip,
                            int* strip_w) {
  const int mcu_w = sampling ? 16 : 8, mcu_h = sampling == 2 ? 16 : 8;
  *strip_w = count * mcu_w;
  *strip = SyntheticBgr(*strip_w, mcu_h, 99);
  test::JpegSegments s;
  if (JpegletOf(*strip, *strip_w, mcu_h, 75, sampling, &s).empty()) return {};
  return test::MakeJpeglet(s, 75, h, w);
}

// Decodes a jpeglet as a tile into a w x h x 4 image pre-filled with 0x11.
std::vector<uint8_t> DecodeTile(const std::vector<uint8_t>& j, int w, int h, int mcus, int x,
                                int row_width, JpegStatus* st) {
  std::vector<uint8_t> img(static_cast<size_t>(w) * h * 4, 0x11);
  *st = DecodeJpegTile(j.data(), static_cast<int32_t>(j.size()), img.data(), img.size(), mcus, x,
                       row_width, 4);
  return img;
}

TEST(TileLayout, WrappingTilePlacesEachRowFromColumnZero) {
  // 4:2:2, header 64 x 32, 10 MCUs from x 48 in rows of 64: 1 MCU, then 4, 4 and 1.
  for (int sampling : {0, 1}) {
    const int mcu_w = sampling ? 16 : 8;
    const int w = 4 * mcu_w, h = 32, x = 3 * mcu_w;
    std::vector<uint8_t> strip;
    int strip_w = 0;
    const auto tile = McuRun(10, sampling, w, h, &strip, &strip_w);
    ASSERT_FALSE(tile.empty());
    JpegStatus st;
    const auto img = DecodeTile(tile, w, h, 10, x, w, &st);
    ASSERT_EQ(st, JPEG_STATUS_OK);
    // Reference: the same 10 MCUs decoded as one row.
    const auto ref = DecodeTile(McuRun(10, sampling, strip_w, 8, &strip, &strip_w), strip_w, 8,
                                10, 0, strip_w, &st);
    ASSERT_EQ(st, JPEG_STATUS_OK);
    const int per_row[4] = {1, 4, 4, 1};
    int mcu = 0;
    for (int r = 0; r < 4; ++r) {
      for (int y = 0; y < 8; ++y) {
        for (int px = 0; px < w; ++px) {
          const uint8_t* got = &img[(static_cast<size_t>(r * 8 + y) * w + px) * 4];
          if (px >= per_row[r] * mcu_w) {
            ASSERT_EQ(got[0], 0x11) << "undecoded column written, row " << r << " x " << px;
            continue;
          }
          // Chroma filters see other neighbours at the ends of a run; compare inside it.
          if (sampling && (px == 0 || px == per_row[r] * mcu_w - 1)) continue;
          const uint8_t* want = &ref[(static_cast<size_t>(y) * strip_w + mcu * mcu_w + px) * 4];
          ASSERT_EQ(0, std::memcmp(got, want, 4)) << "s" << sampling << " r" << r << " x" << px;
        }
      }
      mcu += per_row[r];
    }
  }
}

TEST(TileLayout, SingleMcuMidRowDecodesAtColumnZero) {
  // Start column 2 of rows of 64 at MCU 16: an x offset of 32, or 40 rounded down.
  std::vector<uint8_t> strip;
  int strip_w = 0;
  JpegStatus st;
  const auto ref = DecodeTile(McuRun(1, 1, 16, 8, &strip, &strip_w), 16, 8, 1, 0, 16, &st);
  ASSERT_EQ(st, JPEG_STATUS_OK);
  for (int x : {32, 40}) {
    const auto img = DecodeTile(McuRun(1, 1, 64, 8, &strip, &strip_w), 64, 8, 1, x, 64, &st);
    ASSERT_EQ(st, JPEG_STATUS_OK);
    for (int y = 0; y < 8; ++y) {
      for (int px = 0; px < 64; ++px) {
        const uint8_t* got = &img[(y * 64 + px) * 4];
        if (px < 16) {
          ASSERT_EQ(0, std::memcmp(got, &ref[(y * 16 + px) * 4], 4)) << "x " << px;
        } else {
          ASSERT_EQ(got[0] | got[1] << 8 | got[2] << 16, 0x111111) << "x " << px;
        }
      }
    }
  }
}

TEST(TileLayout, PartialLastMcuRowWritesOnlyItsRows) {
  // Height 20 at 4:2:0: 16 rows, then 4; nothing past the 20th row.
  const int w = 32, h = 20;
  const auto bgr = SyntheticBgr(w, h);
  const auto j = JpegletOf(bgr, w, h, 80, 2);
  std::vector<uint8_t> img(static_cast<size_t>(w) * 32 * 4, 0x11);
  ASSERT_EQ(JPEG_STATUS_OK, DecodeJpegTile(j.data(), static_cast<int32_t>(j.size()), img.data(),
                                           static_cast<size_t>(w) * h * 4, 4, 0, w, 4));
  for (size_t i = static_cast<size_t>(w) * h * 4; i < img.size(); ++i) ASSERT_EQ(img[i], 0x11);
  const auto ref = test::TjDecompressBgr(test::TjCompress(bgr, w, h, 80, TJSAMP_420).data(),
                                         test::TjCompress(bgr, w, h, 80, TJSAMP_420).size(), w, h);
  double worst = 99;
  for (int y = 16; y < 20; ++y) {
    std::vector<uint8_t> a(w * 3), b(w * 3);
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k) a[x * 3 + k] = img[(y * w + x) * 4 + k], b[x * 3 + k] = ref[(y * w + x) * 3 + k];
    worst = std::min(worst, Psnr(a.data(), b.data(), a.size()));
  }
  EXPECT_GE(worst, 30.0);
}

TEST(TileLayout, OtherSamplingIsRefusedBeforeAnyWrite) {
  const auto bgr = SyntheticBgr(16, 16);
  test::JpegSegments s;
  ASSERT_FALSE(JpegletOf(bgr, 16, 16, 75, 0, &s).empty());
  s.hv[0] = 0x12;  // 1 x 2, 1 x 1, 1 x 1: "other"
  const auto j = test::MakeJpeglet(s, 75);
  JpegStatus st;
  const auto img = DecodeTile(j, 16, 16, 2, 0, 16, &st);
  EXPECT_EQ(st, JPEG_STATUS_UNSUPPORTED);
  for (uint8_t b : img) ASSERT_EQ(b, 0x11);
}

// A libjpeg JPEG of other colour spaces, re-wrapped as a jpeglet.
std::vector<uint8_t> LibjpegJpeglet(int w, int h, J_COLOR_SPACE in, J_COLOR_SPACE jpeg_space,
                                    int components, const std::vector<uint8_t>& px,
                                    std::vector<uint8_t>* plain) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = components;
  cinfo.in_color_space = in;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, jpeg_space);
  jpeg_set_quality(&cinfo, 90, TRUE);
  for (int i = 0; i < cinfo.num_components; ++i)
    cinfo.comp_info[i].h_samp_factor = cinfo.comp_info[i].v_samp_factor = 1;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(&px[static_cast<size_t>(cinfo.next_scanline) * w * components]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  plain->assign(mem, mem + size);
  jpeg_destroy_compress(&cinfo);
  free(mem);
  test::JpegSegments s;
  if (!test::SplitJpeg(*plain, 90, &s)) return {};
  // libjpeg gives K the chrominance table; the tile format gives it the luminance one.
  if (components == 4) s.tq[3] = 0;
  return test::MakeJpeglet(s, 90);
}

TEST(TileLayout, OneComponentGivesThreeEqualBytes) {
  const int w = 24, h = 16;
  std::vector<uint8_t> grey(w * h);
  for (int i = 0; i < w * h; ++i) grey[i] = static_cast<uint8_t>(i * 3);
  std::vector<uint8_t> plain;
  const auto j = LibjpegJpeglet(w, h, JCS_GRAYSCALE, JCS_GRAYSCALE, 1, grey, &plain);
  ASSERT_FALSE(j.empty());
  JpegStatus st;
  const auto img = DecodeTile(j, w, h, 6, 0, w, &st);
  ASSERT_EQ(st, JPEG_STATUS_OK);
  tjhandle d = tjInitDecompress();
  std::vector<uint8_t> ref(w * h), got(w * h);
  ASSERT_EQ(0, tjDecompress2(d, plain.data(), plain.size(), ref.data(), w, 0, h, TJPF_GRAY, 0));
  tjDestroy(d);
  for (int i = 0; i < w * h; ++i) {
    EXPECT_EQ(img[i * 4], img[i * 4 + 1]);
    EXPECT_EQ(img[i * 4], img[i * 4 + 2]);
    EXPECT_EQ(img[i * 4 + 3], 0x11);
    got[i] = img[i * 4];
  }
  EXPECT_GE(Psnr(got.data(), ref.data(), got.size()), 50.0);
}

TEST(TileLayout, FourComponentsComeBackInSourceByteOrder) {
  const int w = 40, h = 24;
  std::vector<uint8_t> cmyk(w * h * 4);
  for (int i = 0; i < w * h; ++i)
    for (int k = 0; k < 4; ++k) cmyk[i * 4 + k] = static_cast<uint8_t>(40 * k + (i % w) * 2 + (i / w));
  std::vector<uint8_t> plain;
  const auto j = LibjpegJpeglet(w, h, JCS_CMYK, JCS_YCCK, 4, cmyk, &plain);
  ASSERT_FALSE(j.empty());
  JpegStatus st;
  const auto img = DecodeTile(j, w, h, 15, 0, w, &st);
  ASSERT_EQ(st, JPEG_STATUS_OK);
  EXPECT_GE(Psnr(img.data(), cmyk.data(), img.size()), 35.0);
  // A three-byte destination has no four-component form.
  std::vector<uint8_t> three(w * h * 3, 0x11);
  EXPECT_EQ(JPEG_STATUS_UNSUPPORTED, DecodeJpegTile(j.data(), static_cast<int32_t>(j.size()),
                                                    three.data(), three.size(), 15, 0, w, 3));
  for (uint8_t b : three) ASSERT_EQ(b, 0x11);
}

}  // namespace
}  // namespace zyk::tiles
