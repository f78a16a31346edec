// Replays a fuzz target's seed corpus as a unit test (for compilers without libFuzzer): no seed
// may crash, hang or end the process.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(FuzzCorpus, EverySeedRunsToItsEnd) {
  const auto seeds = fuzz_replay::corpus_seeds();
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.name);
    EXPECT_EQ(LLVMFuzzerTestOneInput(seed.bytes.data(), seed.bytes.size()), 0);
  }
  EXPECT_GE(seeds.size(), 1u);
}
