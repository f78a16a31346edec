#include "patch/zyk_patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "patch/tests/test_frames.h"

namespace {

struct Payload {
  std::vector<uint8_t> bytes;
  int codec_word = 0;
};

Payload compress(const std::vector<uint8_t>& px, int bpp, int w, int h) {
  void* out = nullptr;
  jrt_free_fn release = nullptr;
  int size = -1;
  Payload p;
  EXPECT_EQ(CompressPatch(px.data(), bpp, w, h, &out, &release, &size, &p.codec_word, nullptr), 1);
  if (!out) return p;
  const auto* b = static_cast<const uint8_t*>(out);
  p.bytes.assign(b, b + size);
  release(out);
  return p;
}

int decompress(const Payload& p, int bpp, int w, int h, std::vector<uint8_t>& out) {
  return DecompressPatch(p.bytes.data(), bpp, w, 5, 9, w, h, int(p.bytes.size()), out.data(),
                         p.codec_word);
}

TEST(PatchCodec, RoundTripsSyntheticAndGlLikeFramesOfOddSizes) {
  for (auto [w, h] : {std::pair{1, 1}, {3, 7}, {641, 37}, {1920, 17}, {333, 333}}) {
    for (int kind = 0; kind < 2; ++kind) {
      const auto px = kind ? test_frames::mixed_frame(w, h) : test_frames::gears_frame(w, h);
      Payload p = compress(px, 4, w, h);
      EXPECT_GE(p.codec_word, 1) << "the message header must say compressed";
      std::vector<uint8_t> out(px.size(), 0);
      ASSERT_EQ(decompress(p, 4, w, h, out), 1) << w << "x" << h;
      EXPECT_EQ(out, px) << w << "x" << h << " kind " << kind;
    }
  }
}

// Outputs and destinations are reused across stripe sizes (bigger, smaller, bigger again): an
// output held while the next stripe is compressed is not overwritten, and a destination full of
// an earlier stripe's bytes comes back exactly the new stripe.
TEST(PatchCodec, RoundTripsWithReusedBuffersAcrossSizes) {
  const std::pair<int, int> sizes[] = {{1920, 270}, {640, 33}, {1920, 270}, {7, 3},
                                       {2560, 400}, {1920, 271}, {1, 1}, {2560, 400}};
  std::vector<uint8_t> destination;
  void* held = nullptr;
  jrt_free_fn held_free = nullptr;
  std::vector<uint8_t> held_copy;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const auto [w, h] = sizes[i];
    const auto px = i % 2 ? test_frames::mixed_frame(w, h) : test_frames::gears_frame(w, h);
    void* out = nullptr;
    jrt_free_fn release = nullptr;
    int size = 0, word = 0;
    ASSERT_EQ(CompressPatch(px.data(), 4, w, h, &out, &release, &size, &word, nullptr), 1);
    if (held) {
      const auto* b = static_cast<const uint8_t*>(held);
      EXPECT_TRUE(std::equal(held_copy.begin(), held_copy.end(), b)) << "output " << i - 1;
      held_free(held);
    }
    if (destination.size() < px.size()) destination.resize(px.size(), 0xA5);
    ASSERT_EQ(DecompressPatch(out, 4, w, 0, 0, w, h, size, destination.data(), word), 1);
    EXPECT_TRUE(std::equal(px.begin(), px.end(), destination.begin())) << w << "x" << h;
    held = out;
    held_free = release;
    held_copy.assign(static_cast<const uint8_t*>(out), static_cast<const uint8_t*>(out) + size);
  }
  held_free(held);
}

// Several threads compress and decode at once; each output is released on another thread than
// the one that made it, as the sender's links do (TSan watches the shared state).
TEST(PatchCodec, ConcurrentCompressAndCrossThreadRelease) {
  constexpr int kThreads = 4, kStripes = 40;
  std::mutex lock;
  std::vector<std::pair<void*, jrt_free_fn>> handed;  // made by one thread, released by the next
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> out;
      for (int i = 0; i < kStripes; ++i) {
        const int w = 64 + 32 * ((i + t) % 5), h = 8 + (i % 3);
        const auto px = (i + t) % 2 ? test_frames::mixed_frame(w, h) : test_frames::gears_frame(w, h);
        void* c = nullptr;
        jrt_free_fn release = nullptr;
        int size = 0, word = 0;
        if (CompressPatch(px.data(), 4, w, h, &c, &release, &size, &word, nullptr) != 1) {
          ++failures;
          continue;
        }
        out.assign(px.size(), 0);
        if (DecompressPatch(c, 4, w, 0, 0, w, h, size, out.data(), word) != 1 || out != px) {
          ++failures;
        }
        std::pair<void*, jrt_free_fn> other{nullptr, nullptr};
        {
          std::lock_guard<std::mutex> hold(lock);
          handed.emplace_back(c, release);
          if (handed.size() > 2) {
            other = handed.front();
            handed.erase(handed.begin());
          }
        }
        if (other.first) other.second(other.first);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& [p, release] : handed) release(p);
  EXPECT_EQ(failures.load(), 0);
}

TEST(PatchCodec, FlatFramesShrinkAndEmptyStripesWork) {
  std::vector<uint8_t> black(1920 * 64 * 4, 0);
  Payload p = compress(black, 4, 1920, 64);
  EXPECT_LT(p.bytes.size(), black.size() / 100);

  std::vector<uint8_t> none;
  Payload empty = compress(none, 4, 0, 16);
  std::vector<uint8_t> out;
  EXPECT_EQ(decompress(empty, 4, 0, 16, out), 1);
}

// Every corrupt payload is refused; the exactly sized destination (ASan-watched) keeps nothing
// but what a successful decoder may have partly written, and nothing beyond it is touched.
TEST(PatchCodec, CorruptPayloadsAreRefused) {
  const int w = 37, h = 11;
  const auto px = test_frames::mixed_frame(w, h);
  const Payload good = compress(px, 4, w, h);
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
      {"truncated to its header", with([](Payload& p) { p.bytes.resize(8); }), 4, w, h},
      {"shorter than a header", with([](Payload& p) { p.bytes.resize(7); }), 4, w, h},
      {"last byte cut", with([](Payload& p) { p.bytes.pop_back(); }), 4, w, h},
      {"wrong magic", with([](Payload& p) { p.bytes[0] = 'X'; }), 4, w, h},
      {"unknown version", with([](Payload& p) { p.bytes[2] = 2; }), 4, w, h},
      {"other bytes per pixel", with([](Payload& p) { p.bytes[3] = 3; }), 4, w, h},
      {"raw size larger than destination", with([](Payload& p) { p.bytes[4] += 4; }), 4, w, h},
      {"destination one row short", good, 4, w, h - 1},
      {"destination one row longer", good, 4, w, h + 1},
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

TEST(PatchCodec, RandomMutationsNeverOverrun) {
  const int w = 64, h = 8;
  const auto px = test_frames::gears_frame(w, h);
  const Payload good = compress(px, 4, w, h);
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    Payload p = good;
    const int flips = 1 + rng() % 4;
    for (int k = 0; k < flips; ++k) p.bytes[8 + rng() % (p.bytes.size() - 8)] = uint8_t(rng());
    if (rng() % 4 == 0) p.bytes.resize(8 + rng() % (p.bytes.size() - 8));
    std::vector<uint8_t> exact(size_t(w) * h * 4);
    const int r = DecompressPatch(p.bytes.data(), 4, w, 0, 0, w, h, int(p.bytes.size()),
                                  exact.data(), 1);
    EXPECT_TRUE(r == 0 || r == 1);
  }
}

TEST(PatchCodec, RefusesBadArguments) {
  void* out = nullptr;
  jrt_free_fn release = nullptr;
  int size = 0, word = 0;
  uint8_t px[64] = {};
  EXPECT_EQ(CompressPatch(px, 5, 2, 2, &out, &release, &size, &word, nullptr), 0);
  EXPECT_EQ(CompressPatch(px, 4, 2, -2, &out, &release, &size, &word, nullptr), 0);
  EXPECT_EQ(CompressPatch(px, 4, 65536, 16384, &out, &release, &size, &word, nullptr), 0);
  EXPECT_EQ(DecompressPatch(nullptr, 4, 2, 0, 0, 2, 2, 0, px, 1), 0);
}

}  // namespace
