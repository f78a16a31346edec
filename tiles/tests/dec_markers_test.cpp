// Header pass: the marker loop, the segment parsers, sampling and colour classification and
// the MCU geometry. Bad headers are refused with a status, never by ending the process.
#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <vector>

#include "tiles/library/decoder.h"
#include "tiles/library/decoder_entry.h"
#include "tiles/tests/dec_test_util.h"

namespace zyk::tiles {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a standard segment: FF, the code, then a big-endian length that counts its own two bytes
// plus the payload. Seg(0xDD, {0, 4, 0}) has length 5.
Bytes Seg(int code, std::initializer_list<int> payload) {
  Bytes b = {0xFF, static_cast<uint8_t>(code)};
  const int len = static_cast<int>(payload.size()) + 2;
  b.push_back(static_cast<uint8_t>(len >> 8));
  b.push_back(static_cast<uint8_t>(len));
  for (int v : payload) b.push_back(static_cast<uint8_t>(v));
  return b;
}

// Joins byte runs in order.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Tile frame segment: quality, height, width, then (id, HV, Tq) per component.
Bytes TileFrame(int quality, int h, int w, std::initializer_list<int> comps) {
  // The tile frame is FF DE with no length field. The count byte is the list size over 3, so three
  // entries give a 9-byte head followed by 9 component bytes.
  Bytes b = {0xFF, 0xDE, static_cast<uint8_t>(quality >> 8), static_cast<uint8_t>(quality),
             static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h), static_cast<uint8_t>(w >> 8),
             static_cast<uint8_t>(w), static_cast<uint8_t>(comps.size() / 3)};
  for (int v : comps) b.push_back(static_cast<uint8_t>(v));
  return b;
}

Bytes Sos(std::initializer_list<int> entries) {
  // The SOS length is 6 plus the entries: two length bytes, the count byte, and three trailing
  // bytes (spectral start 0, end 63, approximation 0). The count is entries over 2, one (id, table
  // byte) pair per component; Sos({1, 0}) has length 8 and count 1.
  Bytes b = {0xFF, 0xDA, 0, static_cast<uint8_t>(entries.size() + 6),
             static_cast<uint8_t>(entries.size() / 2)};
  for (int v : entries) b.push_back(static_cast<uint8_t>(v));
  b.insert(b.end(), {0, 63, 0});
  return b;
}

// Component 0 uses DC and AC tables 0; components 1 and 2 use tables 1.
const Bytes kSos3 = Sos({0, 0x00, 1, 0x11, 2, 0x11});
// Three components at 16 x 16. Chroma is at 1 x 1 with quantisation table 1, and component 0 uses
// table 0 with factors hv0, 0x22 by default.
Bytes Tile3(int hv0 = 0x22, int quality = 75) {
  return Cat({TileFrame(quality, 16, 16, {0, hv0, 0, 1, 0x11, 1, 2, 0x11, 1}), kSos3});
}

// One decoder serves several inputs, so buffers are released and state reset before each source is
// attached. The tables survive this, as TablesStayCreatedAcrossResets checks.
JpegStatus ReadHeader(CJPEGDecoder& d, const Bytes& b) {
  d.ReleaseBuffers();
  d.ResetState();
  d.AttachSource(b.data(), static_cast<int32_t>(b.size()));
  return d.ReadTileHeader(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The values a decoder reports before any header has been read.
TEST(DecoderState, FreshDecoderDefaults) {
  CJPEGDecoder d;
  EXPECT_EQ(d.quality(), 100);
  EXPECT_EQ(d.precision(), 8);
  EXPECT_EQ(d.sampling(), JPEG_SAMPLING_444);
  EXPECT_EQ(d.colour(), JPEG_COLOR_UNKNOWN);
  EXPECT_EQ(d.mode(), JPEG_MODE_BASELINE);
  EXPECT_EQ(d.ReleaseBuffers(), 0);  // nothing decoded: nothing to release
  EXPECT_TRUE(d.dc_table(0).empty());
}

// The second header changes sampling and quality. The AC table's spec pointer must stay the same
// object, only filled again.
TEST(DecoderState, TablesStayCreatedAcrossResets) {
  CJPEGDecoder d;
  ASSERT_EQ(JPEG_STATUS_OK, ReadHeader(d, Tile3()));
  const prim::DecHuffmanSpec* spec = d.ac_table(1).spec();
  ASSERT_NE(spec, nullptr);
  ASSERT_EQ(JPEG_STATUS_OK, ReadHeader(d, Tile3(0x21, 30)));
  EXPECT_EQ(d.ac_table(1).spec(), spec);  // re-initialised, not created again
  EXPECT_EQ(d.quality(), 30);
}

TEST(DecoderState, HuffmanInitKeepsLowNibbles) {
  CJPEGDecoderHuffmanTable t;
  ASSERT_EQ(JPEG_STATUS_OK, t.Create());
  // Init keeps the low nibble of its first two arguments: 0x31 gives id 1 and 0x21 gives class 1.
  EXPECT_EQ(JPEG_STATUS_OK, t.Init(0x31, 0x21, prim::kStdDcLuma.bits, prim::kStdDcLuma.values));
  EXPECT_EQ(t.id(), 1);
  EXPECT_EQ(t.cls(), 1);
  // Counts that need more codes of a length than fit describe no code.
  uint8_t bits[16] = {3};
  EXPECT_EQ(JPEG_STATUS_PRIMITIVE_FAILED, t.Init(0, 0, bits, prim::kStdDcLuma.values));
}

struct HeaderCase {
  const char* name;
  Bytes bytes;
  JpegStatus want;
  friend std::ostream& operator<<(std::ostream& o, const HeaderCase& c) { return o << c.name; }
};

class HeaderCases : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderCases, Status) {
  CJPEGDecoder d;
  EXPECT_EQ(ReadHeader(d, GetParam().bytes), GetParam().want);
}

// A DQT for table 0 at 8-bit precision. Length 67 is 2 length bytes, 1 precision-and-id byte and
// 64 entries, here 1..64.
const Bytes kDqt0 = [] {
  Bytes b = {0xFF, 0xDB, 0, 67, 0x00};
  for (int i = 0; i < 64; ++i) b.push_back(static_cast<uint8_t>(1 + i));
  return b;
}();

// Quality is limited rather than refused. The 257-code DHT counts 255 codes of length 8 and 2 of
// length 9. A DQT of length 2 is an empty segment and passes. DRI must have length 4, and a length
// below 2 cannot hold its own field. A length of 0x7000 runs past the input, as does the 11-byte
// tile frame. A scan naming fewer components than the frame is unsupported rather than malformed.
INSTANTIATE_TEST_SUITE_P(
    Markers, HeaderCases,
    ::testing::Values(
        HeaderCase{"stray bytes before the first marker", Cat({{1, 2, 3, 0x7F}, Tile3()}),
                   JPEG_STATUS_OK},
        HeaderCase{"fill bytes before a marker", Cat({{0xFF, 0xFF, 0xFF}, Tile3()}),
                   JPEG_STATUS_OK},
        HeaderCase{"FF 00 is not a marker", Cat({{0xFF, 0x00}, Tile3()}), JPEG_STATUS_OK},
        HeaderCase{"quality 0 accepted", Tile3(0x22, 0), JPEG_STATUS_OK},
        HeaderCase{"quality 1000 accepted", Tile3(0x22, 1000), JPEG_STATUS_OK},
        HeaderCase{"five components", Cat({TileFrame(75, 16, 16, {0, 0x11, 0, 1, 0x11, 1, 2, 0x11, 1, 3, 0x11, 0, 4, 0x11, 0}), kSos3}),
                   JPEG_STATUS_BAD_FRAME},
        HeaderCase{"zero sampling factor", Tile3(0x02), JPEG_STATUS_BAD_FRAME},
        HeaderCase{"quantisation selector 4", Cat({TileFrame(75, 16, 16, {0, 0x11, 4, 1, 0x11, 1, 2, 0x11, 1}), kSos3}),
                   JPEG_STATUS_BAD_FRAME},
        HeaderCase{"scan names a missing component", Cat({TileFrame(75, 16, 16, {0, 0x11, 0, 1, 0x11, 1, 2, 0x11, 1}), Sos({0, 0, 1, 0x11, 7, 0x11})}),
                   JPEG_STATUS_UNKNOWN_COMPONENT},
        HeaderCase{"scan Huffman selector 4", Cat({TileFrame(75, 16, 16, {0, 0x11, 0, 1, 0x11, 1, 2, 0x11, 1}), Sos({0, 0x40, 1, 0x11, 2, 0x11})}),
                   JPEG_STATUS_BAD_SCAN},
        HeaderCase{"scan of five components", Cat({TileFrame(75, 16, 16, {0, 0x11, 0}), Sos({0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}),
                   JPEG_STATUS_BAD_SCAN},
        HeaderCase{"scan naming fewer components than the frame", Cat({TileFrame(75, 16, 16, {0, 0x11, 0, 1, 0x11, 1, 2, 0x11, 1}), Sos({0, 0})}),
                   JPEG_STATUS_UNSUPPORTED},
        HeaderCase{"grey with factors 2x1", Cat({TileFrame(75, 16, 16, {0, 0x21, 0}), Sos({0, 0})}),
                   JPEG_STATUS_BAD_SAMPLING},
        HeaderCase{"DQT table id 4", Cat({{0xFF, 0xDB, 0, 67, 0x04}, Bytes(64, 1), Tile3()}),
                   JPEG_STATUS_BAD_FRAME},
        HeaderCase{"DQT one byte short", Cat({{0xFF, 0xDB, 0, 66, 0x00}, Bytes(64, 1), Tile3()}),
                   JPEG_STATUS_BAD_LENGTH},
        HeaderCase{"DQT of length 2", Cat({{0xFF, 0xDB, 0, 2}, Tile3()}), JPEG_STATUS_OK},
        HeaderCase{"DHT with 257 codes", Cat({{0xFF, 0xC4, 0x01, 0x13, 0x00, 0, 0, 0, 0, 0, 0, 0, 255, 2, 0, 0, 0, 0, 0, 0, 0}, Bytes(257, 0), Tile3()}),
                   JPEG_STATUS_BAD_HUFFMAN_TABLE},
        HeaderCase{"DHT longer than its tables", Cat({{0xFF, 0xC4, 0, 22, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 9, 9}, Tile3()}),
                   JPEG_STATUS_BAD_LENGTH},
        HeaderCase{"SOF0 precision 12", Cat({Seg(0xC0, {12, 0, 8, 0, 8, 1, 1, 0x11, 0}), Sos({1, 0})}),
                   JPEG_STATUS_UNSUPPORTED},
        HeaderCase{"SOF0 length mismatch", Cat({Seg(0xC0, {8, 0, 8, 0, 8, 1, 1, 0x11, 0, 0}), Sos({1, 0})}),
                   JPEG_STATUS_BAD_LENGTH},
        HeaderCase{"SOF5 (differential)", Cat({Seg(0xC5, {8, 0, 8, 0, 8, 1, 1, 0x11, 0}), Sos({1, 0})}),
                   JPEG_STATUS_UNSUPPORTED},
        HeaderCase{"SOF3 of three components", Cat({Seg(0xC3, {8, 0, 8, 0, 8, 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0}), Sos({1, 0, 2, 0, 3, 0})}),
                   JPEG_STATUS_UNSUPPORTED},
        HeaderCase{"SOF3 precision 1", Cat({Seg(0xC3, {1, 0, 8, 0, 8, 1, 1, 0x11, 0}), Sos({1, 0})}),
                   JPEG_STATUS_BAD_FRAME},
        HeaderCase{"DRI of length 5", Cat({Seg(0xDD, {0, 4, 0}), Tile3()}), JPEG_STATUS_BAD_LENGTH},
        HeaderCase{"segment length below 2", Cat({{0xFF, 0xE5, 0, 1}, Tile3()}), JPEG_STATUS_BAD_LENGTH},
        HeaderCase{"segment running past the end", Cat({{0xFF, 0xE5, 0x70, 0}, Tile3()}), JPEG_STATUS_END_OF_DATA},
        HeaderCase{"comment of length 1", Cat({{0xFF, 0xFE, 0, 1}, Tile3()}), JPEG_STATUS_BAD_LENGTH},
        HeaderCase{"truncated tile frame", Bytes{0xFF, 0xDE, 0, 75, 0, 16, 0, 16, 3, 0, 0x22}, JPEG_STATUS_END_OF_DATA},
        HeaderCase{"no frame at all", Cat({{0xFF, 0xD8, 0xFF, 0xD9}}), JPEG_STATUS_BAD_FRAME},
        HeaderCase{"zero width", Cat({TileFrame(75, 16, 0, {0, 0x22, 0, 1, 0x11, 1, 2, 0x11, 1}), kSos3}),
                   JPEG_STATUS_BAD_FRAME},
        HeaderCase{"empty input", Bytes{}, JPEG_STATUS_BAD_FRAME}),
    [](const ::testing::TestParamInfo<HeaderCase>& i) {
      // gtest names take only letters, digits and underscores, so every other character is
      // replaced.
      std::string n = i.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Quality is limited to 1..100, so 0 reads back as 1 and 1000 as 100. Both tables must then equal
// the standard tables scaled for the limited value.
TEST(HeaderFields, QualityIsLimitedAndScalesTheTables) {
  CJPEGDecoder d;
  for (int q : {0, 1, 2, 50, 100, 1000}) {
    ASSERT_EQ(JPEG_STATUS_OK, ReadHeader(d, Tile3(0x22, q)));
    const int clamped = q < 1 ? 1 : q > 100 ? 100 : q;
    EXPECT_EQ(d.quality(), clamped);
    for (int t = 0; t < 2; ++t)
      EXPECT_EQ(0, std::memcmp(d.quant_table(t).raw(), StandardQuantTables(t, clamped).raw_zigzag, 64));
  }
}

// For 0x21 at width 100, MCUs are 16 x 8, ceil(100 / 16) = 7 across, the plane is 112 wide and
// there are 12 columns of padding. For 0x22 at height 20, MCUs are 16 tall, 2 down, and there are
// 32 - 20 = 12 rows of padding.
TEST(HeaderFields, SamplingAndGeometry) {
  struct {
    int hv0, w, h;
    JpegSampling s;
    int mcu_w, mcu_h, across, down, plane_w, pad_x, pad_y;
  } cases[] = {
      {0x11, 16, 16, JPEG_SAMPLING_444, 8, 8, 2, 2, 16, 0, 0},
      {0x21, 100, 8, JPEG_SAMPLING_422, 16, 8, 7, 1, 112, 12, 0},
      {0x22, 16, 20, JPEG_SAMPLING_420, 16, 16, 1, 2, 16, 0, 12},
      {0x12, 16, 16, JPEG_SAMPLING_OTHER, 16, 8, 1, 2, 16, 0, 0},
  };
  CJPEGDecoder d;
  for (const auto& c : cases) {
    ASSERT_EQ(JPEG_STATUS_OK,
              ReadHeader(d, Cat({TileFrame(75, c.h, c.w, {0, c.hv0, 0, 1, 0x11, 1, 2, 0x11, 1}), kSos3})));
    EXPECT_EQ(d.sampling(), c.s) << c.hv0;
    EXPECT_EQ(d.mcu_width(), c.mcu_w);
    EXPECT_EQ(d.mcu_height(), c.mcu_h);
    EXPECT_EQ(d.mcus_across(), c.across);
    EXPECT_EQ(d.mcus_down(), c.down);
    EXPECT_EQ(d.plane_width(), c.plane_w);
    EXPECT_EQ(d.horizontal_padding(), c.pad_x);
    EXPECT_EQ(d.vertical_padding(), c.pad_y);
    // Upsampling factors: only components 1 and 2.
    EXPECT_EQ(d.component(0)->h_factor, 1);
    // Component 1's horizontal factor is 2 for every sampling but 4:4:4. Component 2's vertical
    // factor is 2 only for 4:2:0.
    EXPECT_EQ(d.component(1)->h_factor, c.s == JPEG_SAMPLING_444 ? 1 : 2);
    EXPECT_EQ(d.component(2)->v_factor, c.s == JPEG_SAMPLING_420 ? 2 : 1);
  }
}

// With no marker, the count decides: 3 is YCbCr, 4 YCCK, 1 grey. Adobe's transform byte, the
// payload's last, overrides the count. Transform 0 means RGB for 3 components and CMYK for 4, 1
// means YCbCr even for one component, 2 YCCK even for three, and 9 unknown. JFIF with four
// components is unknown.
TEST(HeaderFields, ColourFromMarkersAndComponentCount) {
  const Bytes jfif = Seg(0xE0, {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0});
  auto adobe = [](int transform) {
    return Seg(0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, transform});
  };
  const Bytes four = Cat({TileFrame(75, 8, 8, {0, 0x11, 0, 1, 0x11, 1, 2, 0x11, 1, 3, 0x11, 0}),
                          Sos({0, 0, 1, 0x11, 2, 0x11, 3, 0})});
  const Bytes grey = Cat({TileFrame(75, 8, 8, {0, 0x11, 0}), Sos({0, 0})});
  struct {
    Bytes b;
    JpegColor want;
  } cases[] = {
      {Tile3(), JPEG_COLOR_YCBCR},
      {four, JPEG_COLOR_YCCK},
      {grey, JPEG_COLOR_GRAY},
      {Cat({adobe(0), four}), JPEG_COLOR_CMYK},
      {Cat({adobe(0), Tile3()}), JPEG_COLOR_RGB},
      {Cat({jfif, four}), JPEG_COLOR_UNKNOWN},
      {Cat({jfif, adobe(1), grey}), JPEG_COLOR_YCBCR},
      {Cat({adobe(2), Tile3()}), JPEG_COLOR_YCCK},
      {Cat({adobe(9), Tile3()}), JPEG_COLOR_UNKNOWN},
  };
  CJPEGDecoder d;
  for (const auto& c : cases) {
    ASSERT_EQ(JPEG_STATUS_OK, ReadHeader(d, c.b));
    EXPECT_EQ(d.colour(), c.want);
  }
  // JFIF and COM are recorded, and the comment payload reads back as a C string.
  ASSERT_EQ(JPEG_STATUS_OK, ReadHeader(d, Cat({jfif, Seg(0xFE, {'h', 'i'}), Tile3()})));
  EXPECT_TRUE(d.jfif_seen());
  ASSERT_TRUE(d.comment_seen());
  EXPECT_STREQ(d.comment(), "hi");
}

// Progressive and lossless headers read OK, with mode, precision and geometry filled. Decoding
// them, or a one-component Adobe YCbCr header, is refused as unsupported, and every 0x11 byte of
// the destination must stay in place.
TEST(HeaderFields, ProgressiveAndLosslessHeadersParseButDoNotDecode) {
  const Bytes prog = Cat({{0xFF, 0xD8}, Seg(0xC2, {8, 0, 16, 0, 16, 1, 1, 0x11, 0}), Sos({1, 0})});
  const Bytes lossless = Cat({{0xFF, 0xD8}, Seg(0xC3, {12, 0, 16, 0, 16, 1, 1, 0x11, 0}), Sos({1, 0})});
  CJPEGDecoder d;
  ASSERT_EQ(JPEG_STATUS_OK, ReadHeader(d, prog));
  EXPECT_EQ(d.mode(), JPEG_MODE_PROGRESSIVE);
  EXPECT_EQ(d.component(0)->index, 0);
  ASSERT_EQ(JPEG_STATUS_OK, ReadHeader(d, lossless));
  EXPECT_EQ(d.mode(), JPEG_MODE_LOSSLESS);
  EXPECT_EQ(d.precision(), 12);
  EXPECT_EQ(d.mcu_width(), 1);
  // Adobe's transform 1 names YCbCr whatever the count: one component has no such planes.
  const Bytes adobe_grey = Cat({Seg(0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 1}),
                                TileFrame(75, 16, 16, {0, 0x11, 0}), Sos({0, 0})});
  for (const Bytes* b : {&prog, &lossless, &adobe_grey}) {
    std::vector<uint8_t> out(16 * 16 * 4, 0x11);
    EXPECT_EQ(JPEG_STATUS_UNSUPPORTED,
              DecodeJpegTile(b->data(), static_cast<int32_t>(b->size()), out.data(), out.size(),
                             256, 0, 16, 4));
    for (uint8_t v : out) ASSERT_EQ(v, 0x11);
  }
}

// Both decode the same MCU count into zeroed buffers, so any difference in output would come from
// the trailing EOI alone.
TEST(HeaderFields, EndOfInputCountsAsEndOfImage) {
  // A jpeglet (no EOI) and the same with EOI decode alike.
  const auto bgr = test::SyntheticBgr(32, 16);
  const auto j = test::JpegletOf(bgr, 32, 16, 70, 1);
  Bytes with_eoi = Cat({j, {0xFF, 0xD9}});
  std::vector<uint8_t> a(32 * 16 * 4, 0), b(32 * 16 * 4, 0);
  ASSERT_EQ(JPEG_STATUS_OK, DecodeJpegTile(j.data(), static_cast<int32_t>(j.size()), a.data(),
                                           a.size(), 2, 0, 32, 4));
  ASSERT_EQ(JPEG_STATUS_OK, DecodeJpegTile(with_eoi.data(), static_cast<int32_t>(with_eoi.size()),
                                           b.data(), b.size(), 2, 0, 32, 4));
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace zyk::tiles
