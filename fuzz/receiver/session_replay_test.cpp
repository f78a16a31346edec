// Runs every seed of the receiver session fuzz corpus (for compilers without libFuzzer): none
// may crash, hang or end the process, and every session gives its painter back.
#include <gtest/gtest.h>

#include "fuzz/receiver/session_target.h"
#include "fuzz/replay.h"
#include "receiver/engine/receiver.h"

TEST(ReceiverSessionCorpus, EverySeedEndsItsSessionOnly) {
  const auto seeds = fuzz_replay::corpus_seeds();
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.name);
    run_receiver_session_on(seed.bytes.data(), seed.bytes.size());
    EXPECT_EQ(receiver_single_painter_refs(), 0);
  }
  EXPECT_GE(seeds.size(), 8u);
}
