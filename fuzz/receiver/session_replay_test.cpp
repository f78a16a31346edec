// Runs every seed of the receiver session fuzz corpus (for compilers without libFuzzer): none
// may crash, hang or end the process, and every session gives its painter back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/receiver/session_target.h"
#include "receiver/engine/receiver.h"

TEST(ReceiverSessionCorpus, EverySeedEndsItsSessionOnly) {
  size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(RECEIVER_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    run_receiver_session_on(bytes.data(), bytes.size());
    EXPECT_EQ(receiver_single_painter_refs(), 0);
    ++seeds;
  }
  EXPECT_GE(seeds, 8u);
}
