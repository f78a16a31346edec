// Replays the seed corpus of one of the tile decoder's fuzz targets (for compilers without
// libFuzzer): every seed returns, none crashes, hangs or ends the process, and the valid seeds
// still decode. Each target's replay is told its corpus folder; the folder's name says which
// decoder its seeds are for.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/replay.h"
#include "fuzz/tiles/tiles_target.h"

namespace {

struct Corpus {
  const char* folder;
  int (*decode)(const uint8_t* data, size_t size);
  size_t min_seeds;
};

constexpr Corpus kCorpora[] = {
    {"tile", FuzzTileDecode, 8},
    {"jpeg", FuzzJpegDecode, 6},
};

TEST(TilesFuzzCorpus, EverySeedReturnsAndValidSeedsDecode) {
  const std::string dir = fuzz_replay::corpus();
  ASSERT_FALSE(dir.empty()) << "ZYK_FUZZ_CORPUS names no seed folder";
  const std::string folder = std::filesystem::path(dir).filename().string();
  const Corpus* corpus = nullptr;
  for (const Corpus& c : kCorpora) {
    if (folder == c.folder) corpus = &c;
  }
  ASSERT_NE(corpus, nullptr) << "no decoder for the corpus folder " << folder;
  size_t valid = 0;
  const auto seeds = fuzz_replay::seeds(dir);
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.name);
    const int st = corpus->decode(seed.bytes.data(), seed.bytes.size());
    if (seed.name.rfind("valid", 0) == 0) {
      EXPECT_EQ(st, 0);
      ++valid;
    }
  }
  EXPECT_GE(seeds.size(), corpus->min_seeds);
  EXPECT_GE(valid, 4u);
}

}  // namespace
