// Picture quality: our tiles decoded by libjpeg-turbo against libjpeg-turbo's own accurate-DCT
// encode of the same frame at the same quality and sampling (both decoded the same way, with box
// up-sampling). Prints the table; each of our figures must be within 0.3 dB of the anchor.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdio>

#include "tiles/tests/enc_test_support.h"

namespace zyk::tiles::test {
namespace {

// pf TJPF_BGRX (YCbCr, 3 bytes compared) or TJPF_CMYK (YCCK, all 4).
double AnchorPsnr(const std::vector<uint8_t>& bgrx, int w, int h, int quality, int sampling,
                  int pf = TJPF_BGRX) {
  tjhandle c = tjInitCompress();
  tjhandle d = tjInitDecompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int tjsamp = sampling == JPEG_SAMPLING_444 ? TJSAMP_444 : sampling == JPEG_SAMPLING_420 ? TJSAMP_420 : TJSAMP_422;
  EXPECT_EQ(0, tjCompress2(c, bgrx.data(), w, 4 * w, h, pf, &jpeg, &size, tjsamp, quality,
                           TJFLAG_ACCURATEDCT));
  std::vector<uint8_t> out(bgrx.size());
  EXPECT_EQ(0, tjDecompress2(d, jpeg, size, out.data(), w, 4 * w, h, pf,
                             TJFLAG_ACCURATEDCT | TJFLAG_FASTUPSAMPLE));
  tjFree(jpeg);
  tjDestroy(c);
  tjDestroy(d);
  return Psnr(bgrx, out, pf == TJPF_CMYK ? 4 : 3);
}

struct Frame {
  const char* name;
  std::vector<uint8_t> (*make)(int, int, uint32_t);
};
std::vector<uint8_t> Gears(int w, int h, uint32_t) { return GearsFrame(w, h); }

TEST(EncodePsnr, WithinThreeTenthsOfADecibelOfLibjpegTurbo) {
  // Odd sizes: partial MCUs at the right, and a partial top MCU row.
  const int w = 317, h = 75;
  const Frame frames[] = {{"mix", MixFrame}, {"gears", Gears}};
  std::printf("%-6s %-5s %4s %10s %10s %7s\n", "frame", "samp", "q", "ours dB", "turbo dB", "diff");
  for (const Frame& f : frames) {
    const std::vector<uint8_t> src = f.make(w, h, 1);
    for (int sampling : {JPEG_SAMPLING_444, JPEG_SAMPLING_422, JPEG_SAMPLING_420}) {
      for (int q : {10, 30, 60, 80, 95, 100}) {
        CJPEGEncoder enc;
        StripeParams p;
        p.quality = q;
        p.sampling = sampling;
        const Encoded e = EncodeStripe(enc, src.data(), w, h, p, false);
        ASSERT_EQ(e.status, JPEG_STATUS_OK);
        std::vector<uint8_t> image;
        ASSERT_TRUE(ReassembleFromTiles(e.tiles, sampling, w, h, &image));
        const double ours = Psnr(src, image), anchor = AnchorPsnr(src, w, h, q, sampling);
        const char* names[] = {"4:4:4", "4:2:2", "4:2:0"};
        std::printf("%-6s %-5s %4d %10.2f %10.2f %+7.2f\n", f.name, names[sampling], q, ours, anchor,
                    ours - anchor);
        EXPECT_GT(ours, anchor - 0.3) << f.name << " sampling " << sampling << " q" << q;
      }
    }
  }
}

// Keep-alpha stripes: all four bytes come back (YCCK decoded to CMYK by libjpeg-turbo), as well
// as from libjpeg-turbo's own CMYK encode.
TEST(EncodePsnr, KeepAlphaCarriesAllFourBytes) {
  const int w = 130, h = 37;
  const std::vector<uint8_t> src = MixFrame(w, h);
  for (int sampling : {JPEG_SAMPLING_444, JPEG_SAMPLING_422, JPEG_SAMPLING_420}) {
    CJPEGEncoder enc;
    StripeParams p;
    p.quality = 95;
    p.sampling = sampling;
    p.source = JPEG_COLOR_CMYK;
    p.jpeg = JPEG_COLOR_YCCK;
    const Encoded e = EncodeStripe(enc, src.data(), w, h, p, false);
    std::vector<uint8_t> image;
    ASSERT_TRUE(ReassembleFromTiles(e.tiles, sampling, w, h, &image));
    // The fourth byte alone (luminance-sampled, never subsampled) and all four together.
    std::vector<uint8_t> a4(src.size(), 0), b4(src.size(), 0);
    for (size_t i = 0; i < src.size(); i += 4) {
      a4[i] = src[i + 3];
      b4[i] = image[i + 3];
    }
    EXPECT_GT(Psnr(a4, b4, 1), 30.0);
    const double ours = Psnr(src, image, 4);
    const double anchor = AnchorPsnr(src, w, h, 95, sampling, TJPF_CMYK);
    std::printf("keep-alpha sampling %d q95: ours %.2f dB, turbo %.2f dB\n", sampling, ours, anchor);
    EXPECT_GT(ours, anchor - 0.3);
  }
}

}  // namespace
}  // namespace zyk::tiles::test
