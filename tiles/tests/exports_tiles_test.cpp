// The library's exports as the frame sender and the receiver use them: stripes through
// CompressTilesPatch into tiles, tiles through DecompressTilesPatch back into the frame, checked
// against the source and against libjpeg-turbo's decoding of each re-wrapped tile.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <thread>
#include <vector>

#include "tiles/library/codec_params.h"
#include "tiles/library/thread_codecs.h"
#include "tiles/library/tile_queue.h"
#include "tiles/tests/dec_test_util.h"
#include "tiles/zyk_tiles.h"

namespace zyk::tiles {
namespace {

// Collect appends every emitted tile here, and Compress clears it first, so each Compress call
// returns only the tiles of its own stripe. Because it is one global, no two stripes in this file
// may be compressed at the same time.
std::vector<std::vector<uint8_t>> g_tiles;  // the emit callback has no user pointer
// Builds a vector from the pointer and the length, so each tile keeps its own bytes after the
// callback returns, whatever the encoder later writes into its tile buffer.
void Collect(unsigned char* tile, int32_t length) { g_tiles.emplace_back(tile, tile + length); }

// Fills the queue template with the frame number and the stripe size, then encodes 4-byte pixels
// with no unused pointer. It expects the return value 1 and the codec word 1, which
// CompressTilesPatch writes on every call, even when it emits no tiles.
std::vector<std::vector<uint8_t>> Compress(const std::vector<uint8_t>& bgra, int w, int h,
                                           codec_params params, int frame = -5) {
  g_tiles.clear();
  TileQueue queue;
  queue.tmpl.frame = frame;
  queue.tmpl.w = static_cast<uint16_t>(w);
  queue.tmpl.h = static_cast<uint16_t>(h);
  int word = 0;
  EXPECT_EQ(1, CompressTilesPatch(bgra.data(), 4, w, h, &queue, nullptr, &word, &params, Collect));
  EXPECT_EQ(word, 1);
  return g_tiles;
}

// Reads a little-endian 16-bit field of the tile header, e.g. bytes 0x34, 0x12 give 0x1234. Fields
// inside the jpeglet are big-endian instead; see Rewrap.
uint16_t U16(const std::vector<uint8_t>& t, int off) {
  return static_cast<uint16_t>(t[off] | t[off + 1] << 8);
}

// Appends one alpha byte after each 3-byte pixel and keeps the byte order, e.g. 6 BGR bytes become
// 8 BGRA bytes. A trailing partial pixel is dropped by the division.
std::vector<uint8_t> Bgra(const std::vector<uint8_t>& bgr, uint8_t alpha) {
  std::vector<uint8_t> out(bgr.size() / 3 * 4);
  for (size_t i = 0; i < bgr.size() / 3; ++i) {
    std::copy_n(&bgr[i * 3], 3, &out[i * 4]);
    out[i * 4 + 3] = alpha;
  }
  return out;
}

// A tile's jpeglet as an ordinary JPEG of its MCUs in one row, for libjpeg-turbo.
std::vector<uint8_t> Rewrap(const std::vector<uint8_t>& jpeglet, int mcus, int sampling) {
  // The jpeglet stores its quality big-endian in bytes 2-3 and its component count in byte 8; its
  // component specs follow from byte 9, three bytes each.
  const int quality = jpeglet[2] << 8 | jpeglet[3];
  const int nf = jpeglet[8];
  // MCU size by sampling: 0 gives 8x8, 1 gives 16x8 and 2 gives 16x16.
  const int mw = sampling ? 16 : 8, mh = sampling == 2 ? 16 : 8;
  // JPEG start-of-image marker. The DQT, SOF0 and DHT segments that follow carry what the jpeglet
  // leaves out.
  std::vector<uint8_t> j = {0xFF, 0xD8};
  // Two DQT segments of length 67 (2 length bytes, 1 precision/id byte, 64 entries), ids 0 and 1.
  // The tables are rebuilt from the quality, so the rewrap only matches jpeglets coded with the
  // standard tables scaled by that quality.
  for (int t = 0; t < 2; ++t) {
    j.insert(j.end(), {0xFF, 0xDB, 0, 67, static_cast<uint8_t>(t)});
    const auto& q = StandardQuantTables(t, quality).raw_zigzag;
    j.insert(j.end(), q, q + 64);
  }
  // The JPEG holds exactly one row of MCUs: mcus*mw pixels wide and mh high.
  const int w = mcus * mw;
  // SOF0 with length 8+3*nf, precision 8, a two-byte height of mh, a big-endian width and the
  // component count. The component specs are then copied from the jpeglet unchanged.
  j.insert(j.end(), {0xFF, 0xC0, 0, static_cast<uint8_t>(8 + 3 * nf), 8, 0,
                     static_cast<uint8_t>(mh), static_cast<uint8_t>(w >> 8),
                     static_cast<uint8_t>(w), static_cast<uint8_t>(nf)});
  j.insert(j.end(), jpeglet.begin() + 9, jpeglet.begin() + 9 + 3 * nf);
  const prim::HuffmanSpec* specs[4] = {&prim::kStdDcLuma, &prim::kStdAcLuma, &prim::kStdDcChroma,
                                       &prim::kStdAcChroma};
  // Table class in the high nibble (0 DC, 1 AC) and table id in the low nibble, in the same order
  // as specs.
  const int tcth[4] = {0x00, 0x10, 0x01, 0x11};
  for (int i = 0; i < 4; ++i) {
    // 2 length bytes, 1 class/id byte, 16 code-length counts, then the symbol values.
    const int len = 2 + 17 + specs[i]->count;
    j.insert(j.end(), {0xFF, 0xC4, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len),
                       static_cast<uint8_t>(tcth[i])});
    j.insert(j.end(), specs[i]->bits, specs[i]->bits + 16);
    j.insert(j.end(), specs[i]->values, specs[i]->values + specs[i]->count);
  }
  // Everything after the component specs is appended as it is, then the end-of-image marker.
  j.insert(j.end(), jpeglet.begin() + 9 + 3 * nf, jpeglet.end());
  j.insert(j.end(), {0xFF, 0xD9});
  return j;
}

// Copies a decoded tile's MCU rows into a w x h x 4 frame in buffer orientation (MCU row 0 is
// the buffer's first rows); first is the index of the tile's first MCU in the stripe.
void PlaceTile(const std::vector<uint8_t>& img, int tw, int mcus, int first, int mw, int mh,
               int w, int h, std::vector<uint8_t>* frame) {
  // MCU columns per stripe, rounded up, e.g. w=203, mw=8 gives 26. Each loop pass copies the run
  // of MCUs from m to the end of its stripe row; pass r reads tile-image row r*mh at a stride of
  // tw pixels. Example: w=200, mw=16 gives across=13, so 20 MCUs from first=10 go as runs of 3, 13
  // and 4.
  const int across = (w + mw - 1) / mw;
  int left = mcus, m = first;
  for (int r = 0; left > 0; ++r) {
    const int col = m % across, n = std::min(left, across - col);
    // Clips at the stripe's bottom edge, e.g. h=37, mh=8: the MCU row at y=32 copies only 5 rows.
    const int rows = std::min(mh, h - (m / across) * mh);
    // Clips at the right edge, so a partly outside MCU copies only its visible columns.
    const int cols = std::min(n * mw, w - col * mw);
    for (int y = 0; y < rows; ++y)
      std::copy_n(&img[static_cast<size_t>(r * mh + y) * tw * 4], cols * 4,
                  &(*frame)[(static_cast<size_t>((m / across) * mh + y) * w + col * mw) * 4]);
    left -= n;
    m += n;
  }
}

struct RoundTrip {
  int w, h, quality, sampling;
  // Names each instance in test output, e.g. "200x40 q80 s2".
  friend std::ostream& operator<<(std::ostream& o, const RoundTrip& c) {
    return o << c.w << "x" << c.h << " q" << c.quality << " s" << c.sampling;
  }
};

class StripeRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(StripeRoundTrip, TilesDecodeBackIntoTheStripe) {
  const RoundTrip c = GetParam();
  const auto bgr = test::SyntheticBgr(c.w, c.h, 3);
  codec_params params;
  params.quality = c.quality;
  params.sampling = c.sampling;
  const auto tiles = Compress(Bgra(bgr, 0xEE), c.w, c.h, params);
  ASSERT_FALSE(tiles.empty());

  // Same MCU geometry as Rewrap, so 'first' and 'across' count MCUs the way PlaceTile does.
  const int mw = c.sampling ? 16 : 8, mh = c.sampling == 2 ? 16 : 8;
  const int across = (c.w + mw - 1) / mw;
  std::vector<uint8_t> frame(static_cast<size_t>(c.w) * c.h * 4, 0);
  int first = 0;
  // Starts above any PSNR the tiles give, so the first std::min replaces it.
  double worst_vs_libjpeg = 99;
  for (const auto& t : tiles) {
    // The header's length field is two less than the whole tile.
    ASSERT_EQ(t.size(), U16(t, tile_hdr::kLen) + 2u);
    ASSERT_LE(t.size(), 1472u);
    const int hdr_len = t[tile_hdr::kHdrLen];
    // The jpeglet runs from the header length up to the length field, so the tile's last two bytes
    // are not passed to the decoder.
    const std::vector<uint8_t> jpeglet(t.begin() + hdr_len, t.begin() + U16(t, tile_hdr::kLen));
    const int mcus = U16(t, tile_hdr::kMcus), x = U16(t, tile_hdr::kX);
    const int tw = U16(t, tile_hdr::kW), th = U16(t, tile_hdr::kH);
    std::vector<uint8_t> img(static_cast<size_t>(tw) * th * 4, 0x77);
    ASSERT_EQ(1, DecompressTilesPatch(jpeglet.data(), 4, tw * th, static_cast<int>(jpeglet.size()),
                                      mcus, x, c.w, img.data()));
    for (size_t i = 3; i < img.size(); i += 4) ASSERT_EQ(img[i], 0x77);  // fourth byte kept

    PlaceTile(img, tw, mcus, first, mw, mh, c.w, c.h, &frame);
    // Tiles are placed in emit order, each starting where the previous one ended, so they must
    // cover consecutive MCUs of the stripe.
    first += mcus;

    // The same coded MCUs as one row: ours against libjpeg-turbo's decoding.
    const auto jpeg = Rewrap(jpeglet, mcus, c.sampling);
    // libjpeg-turbo's BGR decoding of the same coded MCUs as one mcus*mw by mh strip.
    const auto ref = test::TjDecompressBgr(jpeg.data(), jpeg.size(), mcus * mw, mh);
    ASSERT_FALSE(ref.empty());
    std::vector<uint8_t> row(static_cast<size_t>(mcus) * mw * mh * 3);
    // Rewrites the jpeglet's big-endian height (bytes 4-5) to mh and its width (bytes 6-7) to
    // mcus*mw. Decoded at x 0, with 3 bytes per pixel, it matches the reference's layout byte for
    // byte.
    std::vector<uint8_t> one_row = jpeglet;
    one_row[4] = 0, one_row[5] = static_cast<uint8_t>(mh);
    one_row[6] = static_cast<uint8_t>((mcus * mw) >> 8), one_row[7] = static_cast<uint8_t>(mcus * mw);
    ASSERT_EQ(1, DecompressTilesPatch(one_row.data(), 3, mcus * mw * mh,
                                      static_cast<int>(one_row.size()), mcus, 0, mcus * mw,
                                      row.data()));
    worst_vs_libjpeg = std::min(worst_vs_libjpeg, test::Psnr(row.data(), ref.data(), row.size()));
  }
  // Every MCU of the stripe arrives exactly once, e.g. 203x37 at sampling 0 gives 26*5 = 130 MCUs.
  EXPECT_EQ(first, across * ((c.h + mh - 1) / mh));
  EXPECT_GE(worst_vs_libjpeg, c.sampling == 2 ? 36.0 : 55.0);

  std::vector<uint8_t> got(bgr.size());
  // Drops the fourth byte of each placed pixel to compare against the BGR source.
  for (size_t i = 0; i < got.size() / 3; ++i) std::copy_n(&frame[i * 4], 3, &got[i * 3]);
  // A loose bound against the source, since the coding is lossy: 20 dB at quality 60 and above, 15
  // dB below.
  EXPECT_GE(test::Psnr(got.data(), bgr.data(), got.size()), c.quality >= 60 ? 20.0 : 15.0);
}

// The cases include sizes that are not multiples of the MCU (203x37) and the quality extremes 10
// and 100.
INSTANTIATE_TEST_SUITE_P(Stripes, StripeRoundTrip,
                         ::testing::Values(RoundTrip{200, 40, 80, 2}, RoundTrip{200, 40, 60, 1},
                                           RoundTrip{203, 37, 90, 0}, RoundTrip{640, 64, 10, 2},
                                           RoundTrip{64, 16, 100, 0}));

TEST(Exports, FourComponentTilesComeBackInSourceByteOrder) {
  const int w = 96, h = 32;
  auto px = Bgra(test::SyntheticBgr(w, h, 8), 0);
  // The fourth byte varies per pixel (i/4 % 200), so it carries data the coding has to keep.
  for (size_t i = 3; i < px.size(); i += 4) px[i] = static_cast<uint8_t>(i / 4 % 200);
  codec_params params;
  params.sampling = JRT_SAMPLING_444;
  params.quality = 95;
  // keep_alpha 1 with 4-byte pixels takes the CMYK/YCCK path, which codes all four bytes; hence
  // the four components checked at jpeglet byte 8.
  params.keep_alpha = 1;
  const auto tiles = Compress(px, w, h, params);
  ASSERT_FALSE(tiles.empty());
  std::vector<uint8_t> frame(px.size(), 0);
  int first = 0;
  for (const auto& t : tiles) {
    const std::vector<uint8_t> jpeglet(t.begin() + 32, t.begin() + U16(t, tile_hdr::kLen));
    ASSERT_EQ(jpeglet[8], 4);
    const int mcus = U16(t, tile_hdr::kMcus), tw = U16(t, tile_hdr::kW), th = U16(t, tile_hdr::kH);
    std::vector<uint8_t> img(static_cast<size_t>(tw) * th * 4);
    ASSERT_EQ(1, DecompressTilesPatch(jpeglet.data(), 4, tw * th, static_cast<int>(jpeglet.size()),
                                      mcus, U16(t, tile_hdr::kX), w, img.data()));
    // 4:4:4 sampling gives 8x8 MCUs.
    PlaceTile(img, tw, mcus, first, 8, 8, w, h, &frame);
    first += mcus;
  }
  // Compares all four bytes, alpha included, against the source.
  EXPECT_GE(test::Psnr(frame.data(), px.data(), px.size()), 30.0);
}

TEST(Exports, OtherGlFormatsEncodeNothing) {
  const auto px = Bgra(test::SyntheticBgr(16, 16), 0);
  codec_params params;
  params.gl_format = 0x80E1;  // GL_BGRA
  // Any format other than GL_RGB or GL_RGBA emits no tile, while CompressTilesPatch still returns
  // 1 and sets the word, as Compress checks.
  EXPECT_TRUE(Compress(px, 16, 16, params).empty());
}

TEST(Exports, RefusedTilesReturnZeroAndWriteNothing) {
  std::vector<uint8_t> junk = {0xFF, 0xDE, 0, 50, 0, 8, 0, 8, 9};  // nine components
  std::vector<uint8_t> out(64 * 4, 0x33);
  // The 0x33 sentinel shows that a refused tile leaves the destination untouched.
  EXPECT_EQ(0, DecompressTilesPatch(junk.data(), 4, 64, static_cast<int>(junk.size()), 1, 0, 8,
                                    out.data()));
  for (uint8_t b : out) ASSERT_EQ(b, 0x33);
  int w = -1;
  EXPECT_NE(0, zyk_jpeg_read_header_tiles(junk.data(), static_cast<int>(junk.size()), &w, nullptr,
                                          nullptr, nullptr, nullptr, nullptr));
  // The header reader writes its outputs only on success, so w keeps -1.
  EXPECT_EQ(w, -1);
}

TEST(Exports, ReadHeader) {
  const auto j = test::JpegletOf(test::SyntheticBgr(48, 20), 48, 20, 70, 1);
  int w = 0, h = 0, ch = 0, col = 0, s = -1, prec = 0;
  ASSERT_EQ(0, zyk_jpeg_read_header_tiles(j.data(), static_cast<int>(j.size()), &w, &h, &ch, &col,
                                          &s, &prec));
  EXPECT_EQ(w, 48);
  EXPECT_EQ(h, 20);
  EXPECT_EQ(ch, 3);
  EXPECT_EQ(col, JPEG_COLOR_YCBCR);
  // Sampling 1 reads back as JPEG_SAMPLING_422.
  EXPECT_EQ(s, JPEG_SAMPLING_422);
  EXPECT_EQ(prec, 8);
}

TEST(Exports, PixelLayoutCopies) {
  const unsigned char src[8] = {10, 20, 30, 40, 50, 60, 70, 80};
  unsigned char dst[6] = {};
  // The two counts multiply to the pixel count (1x2 and 2x1 both give 2 pixels), and each call
  // returns one past the last byte written. The BGRA variant swaps the first and third bytes; the
  // RGBA variant keeps their order.
  EXPECT_EQ(zyk_bgra_to_rgb_tiles(src, 1, 2, dst), dst + 6);
  EXPECT_EQ(std::vector<unsigned char>(dst, dst + 6),
            (std::vector<unsigned char>{30, 20, 10, 70, 60, 50}));
  EXPECT_EQ(zyk_rgba_to_rgb_tiles(src, 2, 1, dst), dst + 6);
  EXPECT_EQ(std::vector<unsigned char>(dst, dst + 6),
            (std::vector<unsigned char>{10, 20, 30, 50, 60, 70}));
}

TEST(Exports, EachThreadHasItsOwnCodecs) {
  ThreadCodecs* mine = GetThreadCodecs();
  ASSERT_NE(mine, nullptr);
  // Repeated calls on one thread return the same codecs; a second thread gets a decoder of its
  // own.
  EXPECT_EQ(GetThreadCodecs(), mine);
  EXPECT_EQ(GetThreadCodecs()->decoder, mine->decoder);
  CJPEGDecoder* other = nullptr;
  std::thread([&] { other = GetThreadCodecs()->decoder; }).join();
  EXPECT_NE(other, mine->decoder);
}

TEST(Exports, NamesAreUnmangledInTheSharedLibrary) {
  void* lib = dlopen(ZYK_TILES_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name :
       {"CompressTilesPatch", "DecompressTilesPatch", "zyk_jpeg_encode_tiles",
        "zyk_jpeg_decode_tiles", "zyk_jpeg_read_header_tiles", "zyk_rgba_to_rgb_tiles",
        "zyk_bgra_to_rgb_tiles", "zyk_jpeg_tiles_free"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  // This is the mangled name of zyk::tiles::GetThreadCodecs, which must not resolve even though
  // the test links against it.
  EXPECT_EQ(dlsym(lib, "_ZN3zyk5tiles15GetThreadCodecsEv"), nullptr);  // internals stay hidden
  dlclose(lib);
}

}  // namespace
}  // namespace zyk::tiles
