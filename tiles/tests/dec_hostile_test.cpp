// Hostile tiles: every one is refused or decoded without a crash, without a write outside the
// destination and in bounded time (the suite also runs under ASan/UBSan). Inputs are copied to
// exact-size heap blocks so that any read past their end is caught too.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

#include "tiles/library/decoder_entry.h"
#include "tiles/tests/dec_test_util.h"

namespace zyk::tiles {
namespace {

// Guard zones of 256 bytes on each side, filled with one byte value. Any other value found there
// afterwards means the decoder wrote outside its destination.
constexpr size_t kGuard = 256;
constexpr uint8_t kGuardByte = 0xC3;

// A destination of 'bytes' with guard zones on both sides.
struct GuardedDst {
  // mem is guard, destination, guard, all filled with the guard byte. Untouched can therefore
  // detect writes inside the destination as well as beyond it.
  explicit GuardedDst(size_t bytes) : size(bytes), mem(bytes + 2 * kGuard, kGuardByte) {}
  uint8_t* data() { return mem.data() + kGuard; }
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i)
      if (mem[i] != kGuardByte || mem[kGuard + size + i] != kGuardByte) return false;
    return true;
  }
  // Checks every byte, the destination included, which is what a refused decode must leave
  // unchanged.
  bool Untouched() const {
    for (uint8_t b : mem)
      if (b != kGuardByte) return false;
    return true;
  }
  size_t size;
  std::vector<uint8_t> mem;
};

// Copies the tile into a heap block of exactly its size, so ASan flags a read one byte past its
// end. An empty tile still gets a one-byte block to point at, with size 0 passed.
JpegStatus Decode(const std::vector<uint8_t>& tile, GuardedDst& dst, int mcus, int x, int row_w,
                  int bpp) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[tile.size() ? tile.size() : 1]);
  std::copy(tile.begin(), tile.end(), exact.get());
  return DecodeJpegTile(exact.get(), static_cast<int32_t>(tile.size()), dst.data(), dst.size,
                        mcus, x, row_w, bpp);
}

struct Base {
  int w, h, sampling;
  std::vector<uint8_t> tile;
  int mcus;
};

// sampling 0, 1 and 2 give MCUs of 8 x 8, 16 x 8 and 16 x 16, and mcus rounds both counts up. For
// example, 48 x 32 at sampling 2 is 3 across times 2 down, 6 MCUs.
Base MakeBase(int w, int h, int sampling, int quality = 80) {
  Base b{w, h, sampling, test::JpegletOf(test::SyntheticBgr(w, h, 5), w, h, quality, sampling), 0};
  const int mw = sampling ? 16 : 8, mh = sampling == 2 ? 16 : 8;
  b.mcus = ((w + mw - 1) / mw) * ((h + mh - 1) / mh);
  return b;
}

// Tries every prefix from empty to the whole tile, each at 3 and 4 bytes per pixel, into a
// destination of exactly w x h x bpp bytes.
TEST(HostileTiles, TruncationAtEveryOffset) {
  for (int sampling : {0, 1, 2}) {
    const Base b = MakeBase(48, 32, sampling);
    ASSERT_FALSE(b.tile.empty());
    for (int bpp : {3, 4}) {
      for (size_t cut = 0; cut <= b.tile.size(); ++cut) {
        std::vector<uint8_t> t(b.tile.begin(), b.tile.begin() + static_cast<long>(cut));
        GuardedDst dst(static_cast<size_t>(b.w) * b.h * bpp);
        const JpegStatus st = Decode(t, dst, b.mcus, 0, b.w, bpp);
        ASSERT_TRUE(dst.GuardsIntact()) << "cut " << cut;
        // Cut inside the header: refused, nothing written. Inside the data: decodes.
        if (st != JPEG_STATUS_OK) {
          ASSERT_TRUE(dst.Untouched()) << "cut " << cut;
        }
      }
    }
  }
}

// The fixed seed lets a failing iteration be reproduced from its number.
TEST(HostileTiles, RandomCorruption) {
  std::mt19937 rng(1234);
  for (int sampling : {0, 1, 2}) {
    const Base b = MakeBase(64, 32, sampling, 60);
    for (int iter = 0; iter < 1500; ++iter) {
      std::vector<uint8_t> t = b.tile;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) {
        // Mostly the header (where the sizes are), sometimes the coded data.
        const size_t at = rng() % 3 ? rng() % 30 : rng() % t.size();
        t[at] = static_cast<uint8_t>(rng() % 2 ? rng() : t[at] ^ (1u << (rng() % 8)));
      }
      GuardedDst dst(static_cast<size_t>(b.w) * b.h * 4);
      // One call in four also gets a wild MCU count, first-MCU offset or row width, so the
      // argument checks meet corrupted headers. The status is ignored; only the guards are
      // checked.
      const int mcus = rng() % 4 ? b.mcus : static_cast<int>(rng() % 70000);
      const int x = rng() % 4 ? 0 : static_cast<int>(rng() % 200);
      const int row_w = rng() % 4 ? b.w : static_cast<int>(rng() % 300);
      Decode(t, dst, mcus, x, row_w, 4);
      ASSERT_TRUE(dst.GuardsIntact()) << "iteration " << iter;
    }
  }
}

struct Hostile {
  const char* name;
  std::vector<uint8_t> tile;
  size_t dst_bytes;
  int mcus, x, row_w, bpp;
  JpegStatus want;
  friend std::ostream& operator<<(std::ostream& o, const Hostile& h) { return o << h.name; }
};

// Rebuilds the same jpeglet from its segments with other height and width fields in its header, so
// only the stated frame size changes.
std::vector<uint8_t> WithHeader(const Base& b, int height, int width) {
  test::JpegSegments s;
  test::JpegletOf(test::SyntheticBgr(b.w, b.h, 5), b.w, b.h, 80, b.sampling, &s);
  return test::MakeJpeglet(s, 80, height, width);
}

std::vector<uint8_t> Patched(std::vector<uint8_t> t, size_t at, uint8_t v) {
  t.at(at) = v;
  return t;
}

// A frame segment, EOI, then another frame and the scan: the header pass ends without a scan.
std::vector<uint8_t> SecondFrameAfterEnd(const std::vector<uint8_t>& tile) {
  std::vector<uint8_t> t;
  t.reserve(tile.size() + 20);
  for (size_t i = 0; i < 18; ++i) t.push_back(tile[i]);
  t.push_back(0xFF);
  t.push_back(0xD9);
  for (uint8_t b : tile) t.push_back(b);
  return t;
}

std::vector<Hostile> HostileCases() {
  // At 4:2:2, 64 x 32 is 16 MCUs, the count most rows pass, and full is exactly 8192 bytes at 4
  // bytes per pixel. A count of 65535 is still OK, and so is a count of 0 with an offset outside
  // the row.
  const Base b = MakeBase(64, 32, 1);  // 4:2:2, MCU 16 x 8: 4 across, 4 down
  const size_t full = 64 * 32 * 4;
  // Offsets in the jpeglet: 8 = Nf, 9.. component entries (Ci, HV, Tq), then SOS.
  return {
      {"valid", b.tile, full, 16, 0, 64, 4, JPEG_STATUS_OK},
      {"destination one byte short", b.tile, full - 1, 16, 0, 64, 4, JPEG_STATUS_BAD_LENGTH},
      {"header larger than the destination", WithHeader(b, 4000, 4000), full, 16, 0, 64, 4,
       JPEG_STATUS_BAD_LENGTH},
      {"no destination", b.tile, 0, 16, 0, 64, 4, JPEG_STATUS_BAD_LENGTH},
      {"more MCUs than the tile has", b.tile, full, 65535, 0, 64, 4, JPEG_STATUS_OK},
      {"row wider than the header's frame", b.tile, full, 16, 0, 640, 4, JPEG_STATUS_BAD_LENGTH},
      {"first MCU beyond the row", b.tile, full, 16, 64, 64, 4, JPEG_STATUS_BAD_LENGTH},
      {"negative x offset", b.tile, full, 16, -16, 64, 4, JPEG_STATUS_BAD_LENGTH},
      {"zero row width", b.tile, full, 16, 0, 0, 4, JPEG_STATUS_BAD_LENGTH},
      {"negative MCU count", b.tile, full, -1, 0, 64, 4, JPEG_STATUS_BAD_LENGTH},
      {"two bytes per pixel", b.tile, full, 16, 0, 64, 2, JPEG_STATUS_UNSUPPORTED},
      {"five bytes per pixel", b.tile, full, 16, 0, 64, 5, JPEG_STATUS_UNSUPPORTED},
      {"two components", Patched(b.tile, 8, 2), full, 16, 0, 64, 4, JPEG_STATUS_UNKNOWN_COMPONENT},
      {"no components", Patched(b.tile, 8, 0), full, 16, 0, 64, 4,
       JPEG_STATUS_UNKNOWN_COMPONENT},
      {"six components", Patched(b.tile, 8, 6), full, 16, 0, 64, 4, JPEG_STATUS_BAD_FRAME},
      {"quantisation selector 9", Patched(b.tile, 11, 9), full, 16, 0, 64, 4, JPEG_STATUS_BAD_FRAME},
      {"quantisation table never filled", Patched(b.tile, 11, 3), full, 16, 0, 64, 4,
       JPEG_STATUS_PRIMITIVE_FAILED},
      {"Huffman table never filled", Patched(b.tile, 18 + 6, 0x22), full, 16, 0, 64, 4,
       JPEG_STATUS_PRIMITIVE_FAILED},
      {"factor 0", Patched(b.tile, 10, 0x20), full, 16, 0, 64, 4, JPEG_STATUS_BAD_FRAME},
      {"factor 15 x 15", Patched(b.tile, 10, 0xFF), full, 16, 0, 64, 4, JPEG_STATUS_UNSUPPORTED},
      {"all FF", std::vector<uint8_t>(300, 0xFF), full, 16, 0, 64, 4, JPEG_STATUS_END_OF_DATA},
      {"empty tile whose first MCU lies beyond the row", b.tile, full, 0, 256, 16, 4,
       JPEG_STATUS_OK},
      {"frame segment ended before its scan", SecondFrameAfterEnd(b.tile), full, 16, 0, 64, 4,
       JPEG_STATUS_BAD_SCAN},
      {"all zero", std::vector<uint8_t>(300, 0), full, 16, 0, 64, 4, JPEG_STATUS_END_OF_DATA},
  };
}

class HostileTable : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileTable, RefusedOrBoundedAndNeverOutside) {
  const Hostile& h = GetParam();
  GuardedDst dst(h.dst_bytes);
  // A thread of its own: a fresh decoder, with no tables left by earlier tests.
  JpegStatus st = JPEG_STATUS_OK;
  std::thread([&] {
    // A zero-byte case passes a null destination directly rather than GuardedDst's pointer, so the
    // null destination itself is what gets refused.
    st = h.dst_bytes == 0 ? DecodeJpegTile(h.tile.data(), static_cast<int32_t>(h.tile.size()),
                                           nullptr, 0, h.mcus, h.x, h.row_w, h.bpp)
                          : Decode(h.tile, dst, h.mcus, h.x, h.row_w, h.bpp);
  }).join();
  EXPECT_EQ(st, h.want);
  EXPECT_TRUE(dst.GuardsIntact());
  // A refusal must leave every byte, the destination included, as it was.
  if (st != JPEG_STATUS_OK) {
    EXPECT_TRUE(dst.Untouched());
  }
}

// gtest names may hold only letters, digits and underscores, so every other character becomes an
// underscore; "factor 15 x 15" becomes factor_15_x_15.
INSTANTIATE_TEST_SUITE_P(Table, HostileTable, ::testing::ValuesIn(HostileCases()),
                         [](const ::testing::TestParamInfo<Hostile>& i) {
                           std::string n = i.param.name;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// Passes a null source with a positive length, then a real tile with a negative length. Both must
// be refused, with the destination untouched.
TEST(HostileTiles, NullOrNegativeSourceIsRefused) {
  GuardedDst dst(64 * 32 * 4);
  EXPECT_NE(JPEG_STATUS_OK, DecodeJpegTile(nullptr, 100, dst.data(), dst.size, 1, 0, 64, 4));
  const Base b = MakeBase(64, 32, 1);
  EXPECT_NE(JPEG_STATUS_OK, DecodeJpegTile(b.tile.data(), -5, dst.data(), dst.size, 1, 0, 64, 4));
  EXPECT_TRUE(dst.Untouched());
}

}  // namespace
}  // namespace zyk::tiles
