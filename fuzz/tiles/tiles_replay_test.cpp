// Replays the seed corpora of the tile decoder's fuzz targets (for compilers without
// libFuzzer): every seed returns, none crashes, hangs or ends the process, and the valid seeds
// still decode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/tiles/tiles_target.h"

namespace {

std::vector<std::pair<std::string, std::vector<uint8_t>>> Seeds(const char* dir) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(entry.path().filename().string(),
                     std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>()));
  }
  return out;
}

TEST(TileFuzzCorpus, EverySeedReturns) {
  size_t valid = 0;
  const auto seeds = Seeds(TILES_FUZZ_CORPUS "/tile");
  for (const auto& [name, bytes] : seeds) {
    SCOPED_TRACE(name);
    const int st = FuzzTileDecode(bytes.data(), bytes.size());
    if (name.rfind("valid", 0) == 0) {
      EXPECT_EQ(st, 0);
      ++valid;
    }
  }
  EXPECT_GE(seeds.size(), 8u);
  EXPECT_GE(valid, 4u);
}

TEST(JpegFuzzCorpus, EverySeedReturns) {
  size_t valid = 0;
  const auto seeds = Seeds(TILES_FUZZ_CORPUS "/jpeg");
  for (const auto& [name, bytes] : seeds) {
    SCOPED_TRACE(name);
    const int st = FuzzJpegDecode(bytes.data(), bytes.size());
    if (name.rfind("valid", 0) == 0) {
      EXPECT_EQ(st, 0);
      ++valid;
    }
  }
  EXPECT_GE(seeds.size(), 6u);
  EXPECT_GE(valid, 4u);
}

}  // namespace
