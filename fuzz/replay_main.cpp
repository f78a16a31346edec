// Replays a fuzz target's seed corpus as a unit test (for compilers without libFuzzer): no seed
// may crash, hang or end the process.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// The corpus folder comes from ZYK_FUZZ_CORPUS, which the build sets for each replay test.
TEST(FuzzCorpus, EverySeedRunsToItsEnd) {
  const char* corpus = std::getenv("ZYK_FUZZ_CORPUS");
  ASSERT_NE(corpus, nullptr) << "ZYK_FUZZ_CORPUS names no seed folder";
  size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    ++seeds;
  }
  EXPECT_GE(seeds, 1u);
}
