#include "patch/zyk_patch.h"

#include <gtest/gtest.h>

#include <vector>

#include "patch/tests/codec_contract.h"
#include "patch/tests/test_frames.h"

namespace {

using codec_contract::CodecContract;
using codec_contract::Payload;

constexpr codec_contract::Codec kPatch{"patch", CompressPatch, DecompressPatch, false};

INSTANTIATE_TEST_SUITE_P(Patch, CodecContract, testing::Values(kPatch), codec_contract::codec_name);

// The header refuses every payload not made for the destination it is given (cut payloads and
// other row counts are the codecs' common contract); the exactly sized destination (ASan-watched)
// keeps nothing but what a successful decoder may have partly written, and nothing beyond it is
// touched.
TEST(PatchCodec, CorruptPayloadsAreRefused) {
  const int w = 37, h = 11;
  const auto px = test_frames::mixed_frame(w, h);
  const Payload good = codec_contract::compress(kPatch, px, 4, w, h);
  ASSERT_GT(good.bytes.size(), 12u);

  struct Case {
    const char* name;
    Payload payload;
    int bpp, w, h;
  };
  auto with = [&](auto edit) {
    Payload p = good;
    edit(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"wrong magic", with([](Payload& p) { p.bytes[0] = 'X'; }), 4, w, h},
      {"unknown version", with([](Payload& p) { p.bytes[2] = 2; }), 4, w, h},
      {"other bytes per pixel", with([](Payload& p) { p.bytes[3] = 3; }), 4, w, h},
      {"raw size larger than destination", with([](Payload& p) { p.bytes[4] += 4; }), 4, w, h},
      {"decoded for 3 bytes per pixel", good, 3, w, h},
      {"codec word of another encoder", with([](Payload& p) { p.codec_word = 2; }), 4, w, h},
      {"uncompressed codec word", with([](Payload& p) { p.codec_word = 0; }), 4, w, h},
      {"garbage block", with([](Payload& p) { std::fill(p.bytes.begin() + 8, p.bytes.end(), 0xFF); }), 4, w, h},
  };
  for (const Case& c : cases) {
    const size_t n = size_t(c.bpp) * c.w * c.h;
    std::vector<uint8_t> out(n + 64, 0xA5);
    std::vector<uint8_t> exact(n);
    EXPECT_EQ(DecompressPatch(c.payload.bytes.data(), c.bpp, c.w, 0, 0, c.w, c.h,
                              int(c.payload.bytes.size()), exact.data(), c.payload.codec_word),
              0)
        << c.name;
    EXPECT_EQ(DecompressPatch(c.payload.bytes.data(), c.bpp, c.w, 0, 0, c.w, c.h,
                              int(c.payload.bytes.size()), out.data(), c.payload.codec_word),
              0)
        << c.name;
    for (size_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << c.name << " wrote past " << n;
  }
}

}  // namespace
