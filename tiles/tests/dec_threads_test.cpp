// Tiles decode on their own: in any order and on several threads at once (each with its own
// decoder) they give the same frame. Run under TSan in CI.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "tiles/library/decoder_entry.h"
#include "tiles/tests/dec_test_util.h"

namespace zyk::tiles {
namespace {

constexpr int kW = 160, kH = 64, kSampling = 2, kMw = 16, kMh = 16;
constexpr int kAcross = kW / kMw, kDown = kH / kMh;

struct Tile {
  int first, count;
  std::vector<uint8_t> jpeglet;
  int w, h, x;
};

// Codes the frame's MCUs [first, first + count) as one tile: the MCU blocks side by side in a
// one-row image, coded by libjpeg-turbo, with the tile's own header.
Tile MakeTile(const std::vector<uint8_t>& frame, int first, int count) {
  std::vector<uint8_t> strip(static_cast<size_t>(count) * kMw * kMh * 3);
  for (int i = 0; i < count; ++i) {
    const int m = first + i, mx = m % kAcross, my = m / kAcross;
    for (int y = 0; y < kMh; ++y)
      std::copy_n(&frame[(static_cast<size_t>(my * kMh + y) * kW + mx * kMw) * 3], kMw * 3,
                  &strip[(static_cast<size_t>(y) * count * kMw + i * kMw) * 3]);
  }
  test::JpegSegments s;
  test::JpegletOf(strip, count * kMw, kMh, 70, kSampling, &s);
  const int row0 = first / kAcross, last_row = (first + count - 1) / kAcross;
  const int rows = last_row - row0 + 1;
  Tile t{first, count, {}, rows > 1 ? kW : count * kMw, rows * kMh, (first % kAcross) * kMw};
  t.jpeglet = test::MakeJpeglet(s, 70, t.h, t.w);
  return t;
}

// Decodes a tile and places its MCU rows into the frame.
void DecodeAndPlace(const Tile& t, std::vector<uint8_t>* frame) {
  std::vector<uint8_t> img(static_cast<size_t>(t.w) * t.h * 4);
  ASSERT_EQ(JPEG_STATUS_OK, DecodeJpegTile(t.jpeglet.data(), static_cast<int32_t>(t.jpeglet.size()),
                                           img.data(), img.size(), t.count, t.x, kW, 4));
  int left = t.count, m = t.first;
  for (int r = 0; left > 0; ++r) {
    const int col = m % kAcross, n = std::min(left, kAcross - col);
    for (int y = 0; y < kMh; ++y)
      std::copy_n(&img[static_cast<size_t>(r * kMh + y) * t.w * 4], n * kMw * 4,
                  &(*frame)[(static_cast<size_t>((m / kAcross) * kMh + y) * kW + col * kMw) * 4]);
    left -= n;
    m += n;
  }
}

TEST(TileThreads, OrderAndThreadsDoNotChangeTheFrame) {
  const auto src = test::SyntheticBgr(kW, kH, 77);
  std::vector<Tile> tiles;
  const int runs[] = {3, 7, 1, 12, 5, 2, 10};  // some runs wrap into the next MCU row
  for (int m = 0, i = 0; m < kAcross * kDown; ++i) {
    const int n = std::min(runs[i % 7], kAcross * kDown - m);
    tiles.push_back(MakeTile(src, m, n));
    m += n;
  }
  const size_t bytes = static_cast<size_t>(kW) * kH * 4;
  std::vector<uint8_t> in_order(bytes, 0), reversed(bytes, 0), threaded(bytes, 0);
  for (const Tile& t : tiles) DecodeAndPlace(t, &in_order);
  for (auto it = tiles.rbegin(); it != tiles.rend(); ++it) DecodeAndPlace(*it, &reversed);
  EXPECT_EQ(in_order, reversed);

  for (int round = 0; round < 3; ++round) {
    std::fill(threaded.begin(), threaded.end(), 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
      threads.emplace_back([&, k] {
        for (size_t i = k; i < tiles.size(); i += 4) DecodeAndPlace(tiles[(i * 5 + round) % tiles.size()], &threaded);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(in_order, threaded) << "round " << round;
  }

  // And the frame is the source, to JPEG precision.
  std::vector<uint8_t> bgr(static_cast<size_t>(kW) * kH * 3);
  for (size_t i = 0; i < bgr.size() / 3; ++i)
    for (int c = 0; c < 3; ++c) bgr[i * 3 + c] = in_order[i * 4 + c];
  EXPECT_GE(test::Psnr(bgr.data(), src.data(), bgr.size()), 20.0);
}

}  // namespace
}  // namespace zyk::tiles
