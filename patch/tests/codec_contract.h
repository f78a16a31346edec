// The contract of the stripe codecs' interface (patch/zyk_patch.h), written once for every codec
// that meets it: each codec's test program instantiates CodecContract with its codec. What only
// one codec's format promises stays in that codec's own tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "patch/tests/test_frames.h"
#include "patch/zyk_patch.h"

namespace codec_contract {

struct Codec {
  const char* name;
  CompressPatch_fn compress;
  DecompressPatch_fn decompress;
  // With 4 bytes per pixel the decoder leaves each pixel's fourth byte as it was, instead of
  // writing every byte of the destination.
  bool keeps_fourth_byte;
};

inline void PrintTo(const Codec& codec, std::ostream* os) { *os << codec.name; }

inline std::string codec_name(const testing::TestParamInfo<Codec>& info) {
  return info.param.name;
}

struct Payload {
  std::vector<uint8_t> bytes;
  int codec_word = 0;
};

// The codec's payload of the pixels (the compression is expected to succeed).
inline Payload compress(const Codec& codec, const std::vector<uint8_t>& px, int bpp, int w, int h) {
  void* out = nullptr;
  jrt_free_fn release = nullptr;
  int size = -1;
  Payload p;
  EXPECT_EQ(codec.compress(px.data(), bpp, w, h, &out, &release, &size, &p.codec_word, nullptr), 1);
  if (!out) return p;
  const auto* b = static_cast<const uint8_t*>(out);
  p.bytes.assign(b, b + size);
  release(out);
  return p;
}

class CodecContract : public testing::TestWithParam<Codec> {
 protected:
  const Codec& codec() const { return GetParam(); }

  Payload compress(const std::vector<uint8_t>& px, int bpp, int w, int h) const {
    return codec_contract::compress(codec(), px, bpp, w, h);
  }

  int decompress(const Payload& p, size_t len, int bpp, int w, int h, uint8_t* out) const {
    return codec().decompress(p.bytes.data(), bpp, w, 0, 0, w, h, int(len), out, p.codec_word);
  }
};

// Frames of a GL demo and of the hard cases, at sizes that end runs, rows and blocks anywhere; x
// and y are only passed through.
TEST_P(CodecContract, RoundTripsSyntheticAndGlLikeFramesOfOddSizes) {
  struct Size {
    int w, h, bpp;
  };
  const Size sizes[] = {{1, 1, 4},   {3, 7, 4},    {257, 3, 4}, {641, 37, 4},
                        {1920, 17, 4}, {333, 333, 4}, {99, 13, 3}};
  for (Size s : sizes) {
    for (int kind = 0; kind < 2; ++kind) {
      const auto bgra = kind ? test_frames::mixed_frame(s.w, s.h) : test_frames::gears_frame(s.w, s.h);
      std::vector<uint8_t> px;
      for (size_t i = 0; i < bgra.size(); ++i)
        if (s.bpp == 4 || i % 4 != 3) px.push_back(bgra[i]);
      const Payload p = compress(px, s.bpp, s.w, s.h);
      EXPECT_GE(p.codec_word, 1) << "the message header must say compressed";
      std::vector<uint8_t> out(px.size(), 0xA5);
      if (codec().keeps_fourth_byte && s.bpp == 4) {
        for (size_t i = 3; i < out.size(); i += 4) out[i] = px[i];
      }
      ASSERT_EQ(codec().decompress(p.bytes.data(), s.bpp, s.w, 5, 9, s.w, s.h, int(p.bytes.size()),
                                   out.data(), p.codec_word),
                1)
          << s.w << "x" << s.h << " bpp " << s.bpp;
      EXPECT_EQ(out, px) << s.w << "x" << s.h << " bpp " << s.bpp << " kind " << kind;
    }
  }
}

// Outputs and destinations are reused across stripe sizes (bigger, smaller, bigger again): an
// output held while the next stripe is compressed is not overwritten, and a destination full of
// an earlier stripe's bytes comes back exactly the new stripe.
TEST_P(CodecContract, RoundTripsWithReusedBuffersAcrossSizes) {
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
    ASSERT_EQ(codec().compress(px.data(), 4, w, h, &out, &release, &size, &word, nullptr), 1);
    if (held) {
      const auto* b = static_cast<const uint8_t*>(held);
      EXPECT_TRUE(std::equal(held_copy.begin(), held_copy.end(), b)) << "output " << i - 1;
      held_free(held);
    }
    if (destination.size() < px.size()) destination.resize(px.size(), 0xA5);
    if (codec().keeps_fourth_byte) {
      for (size_t k = 3; k < px.size(); k += 4) destination[k] = px[k];
    }
    ASSERT_EQ(codec().decompress(out, 4, w, 0, 0, w, h, size, destination.data(), word), 1);
    EXPECT_TRUE(std::equal(px.begin(), px.end(), destination.begin())) << w << "x" << h;
    held = out;
    held_free = release;
    held_copy.assign(static_cast<const uint8_t*>(out), static_cast<const uint8_t*>(out) + size);
  }
  held_free(held);
}

// Several threads compress and decode at once; each output is released on another thread than
// the one that made it, as the sender's links do (TSan watches the shared state).
TEST_P(CodecContract, ConcurrentCompressAndCrossThreadRelease) {
  constexpr int kThreads = 4, kStripes = 40;
  const Codec c = codec();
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
        void* compressed = nullptr;
        jrt_free_fn release = nullptr;
        int size = 0, word = 0;
        if (c.compress(px.data(), 4, w, h, &compressed, &release, &size, &word, nullptr) != 1) {
          ++failures;
          continue;
        }
        out.assign(px.size(), 0);
        if (c.keeps_fourth_byte) {
          for (size_t k = 3; k < px.size(); k += 4) out[k] = px[k];
        }
        if (c.decompress(compressed, 4, w, 0, 0, w, h, size, out.data(), word) != 1 || out != px) {
          ++failures;
        }
        std::pair<void*, jrt_free_fn> other{nullptr, nullptr};
        {
          std::lock_guard<std::mutex> hold(lock);
          handed.emplace_back(compressed, release);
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

TEST_P(CodecContract, FlatFramesShrinkAndEmptyStripesWork) {
  std::vector<uint8_t> black(1920 * 64 * 4, 0);
  const Payload p = compress(black, 4, 1920, 64);
  EXPECT_LT(p.bytes.size(), black.size() / 100);

  std::vector<uint8_t> none;
  const Payload empty = compress(none, 4, 0, 16);
  EXPECT_EQ(decompress(empty, empty.bytes.size(), 4, 0, 16, nullptr), 1);
}

// Every cut of a good payload, and the payload given for a destination one row short or one row
// longer, is refused; nothing outside the exactly sized destination (ASan-watched) is touched,
// nor past a larger buffer's first bytes.
TEST_P(CodecContract, CutPayloadsAndOtherSizesAreRefused) {
  const int w = 37, h = 11;
  const auto px = test_frames::mixed_frame(w, h);
  const Payload good = compress(px, 4, w, h);
  ASSERT_GT(good.bytes.size(), 12u);
  auto refused = [&](size_t len, int rows, const std::string& what) {
    const size_t n = size_t(4) * w * rows;
    std::vector<uint8_t> exact(n);
    EXPECT_EQ(decompress(good, len, 4, w, rows, exact.data()), 0) << what;
    std::vector<uint8_t> guarded(n + 64, 0xA5);
    EXPECT_EQ(decompress(good, len, 4, w, rows, guarded.data()), 0) << what;
    for (size_t i = n; i < guarded.size(); ++i) ASSERT_EQ(guarded[i], 0xA5) << what << " wrote past " << n;
  };
  for (size_t len = 0; len < good.bytes.size(); ++len) {
    refused(len, h, "cut to " + std::to_string(len) + " bytes");
  }
  refused(good.bytes.size(), h - 1, "destination one row short");
  refused(good.bytes.size(), h + 1, "destination one row longer");
}

// Random bytes and random edits of a good payload (bytes changed, the end cut) either decode or
// are refused, and never write past an exactly sized destination (ASan-watched).
TEST_P(CodecContract, RandomInputsNeverOverrun) {
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    Payload p;
    p.bytes.resize(4 * (rng() % 12));
    for (auto& b : p.bytes) b = uint8_t(rng());
    p.codec_word = 1;
    const int rw = 1 + rng() % 40, h = 1 + rng() % 3;
    std::vector<uint8_t> exact(size_t(rw) * h * 4);
    const int r = decompress(p, p.bytes.size(), 4, rw, h, exact.data());
    EXPECT_TRUE(r == 0 || r == 1);
  }

  const int w = 64, h = 8;
  const auto px = test_frames::gears_frame(w, h);
  const Payload good = compress(px, 4, w, h);
  ASSERT_GT(good.bytes.size(), 8u);
  rng.seed(11);
  for (int i = 0; i < 3000; ++i) {
    Payload p = good;
    const int flips = 1 + rng() % 4;
    for (int k = 0; k < flips; ++k) p.bytes[8 + rng() % (p.bytes.size() - 8)] = uint8_t(rng());
    if (rng() % 4 == 0) p.bytes.resize(8 + rng() % (p.bytes.size() - 8));
    std::vector<uint8_t> exact(size_t(w) * h * 4);
    const int r = decompress(p, p.bytes.size(), 4, w, h, exact.data());
    EXPECT_TRUE(r == 0 || r == 1);
  }
}

// What no payload can carry is refused: unknown pixel sizes, negative sizes, more pixels than a
// payload length can describe, and no payload for a stripe that has pixels.
TEST_P(CodecContract, RefusesBadArguments) {
  struct Args {
    int bpp, w, h;
  };
  uint8_t px[64] = {};
  for (Args a : {Args{5, 2, 2}, Args{4, -1, 2}, Args{4, 2, -2}, Args{4, 65536, 16384},
                 Args{4, 65536, 65536}}) {
    void* out = nullptr;
    jrt_free_fn release = nullptr;
    int size = 0, word = 0;
    EXPECT_EQ(codec().compress(px, a.bpp, a.w, a.h, &out, &release, &size, &word, nullptr), 0)
        << a.bpp << " bytes per pixel, " << a.w << "x" << a.h;
  }
  EXPECT_EQ(codec().decompress(nullptr, 4, 2, 0, 0, 2, 2, 0, px, 1), 0);
}

}  // namespace codec_contract
