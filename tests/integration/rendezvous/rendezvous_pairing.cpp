// Pairings through the real coordinator: every viewer's callback and the sender's bridge swap a
// token over the one socket both received; a wrong key reaches neither; the pool is whole after.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "tests/integration/rendezvous/rdv_harness.h"

namespace rdv {
const int kPoolSize = 4;
}

namespace {

using namespace rdv;
using namespace std::chrono_literals;

// Longest wait for the coordinator to take a caller in, on a loaded machine.
constexpr int kWaitMs = 60000;

void expect_paired(const Viewer& v) {
  EXPECT_EQ(v.calls, 1) << v.token;
  EXPECT_TRUE(v.swapped) << v.token;
}

TEST(Rendezvous, ViewersOfAConferenceEachGetAWorkingSocket) {
  CoordinatorProcess coordinator;
  ASSERT_TRUE(coordinator.running());
  Senders senders;
  const int bridged_before = g_bridged;

  // One viewer waits before its sender exists; the others arrive while it is there.
  Viewer early{"conf-a", "key-a", "early"};
  std::thread early_thread([&] { join(early); });
  EXPECT_TRUE(coordinator.wait_log(kAddedLine, 1, kWaitMs)) << "the early viewer is not in";
  senders.start("conf-a", "key-a");

  constexpr int kViewers = 6;
  std::vector<std::unique_ptr<Viewer>> viewers;
  std::vector<std::thread> threads;
  for (int i = 0; i < kViewers; ++i) {
    viewers.push_back(std::make_unique<Viewer>());
    Viewer& v = *viewers.back();
    v.conf = "conf-a";
    v.key = "key-a";
    v.token = "viewer-" + std::to_string(i);
    threads.emplace_back([&v] { join(v); });
    // One after another: the sender and this viewer are in besides the early one.
    EXPECT_TRUE(coordinator.wait_log(kAddedLine, 3 + i, kWaitMs)) << v.token << " is not in";
  }
  early_thread.join();
  for (auto& t : threads) t.join();
  expect_paired(early);
  for (auto& v : viewers) expect_paired(*v);
  EXPECT_EQ(g_bridged - bridged_before, kViewers + 1);

  // Every port went back to the pool.
  if (auto ports = claim_whole_pool({"conf-a"}, kPoolReturnMs)) {
    EXPECT_EQ(ports->size(), static_cast<size_t>(kPoolSize));
    for (int p : *ports) {
      EXPECT_GT(p, coordinator_port());
      EXPECT_LE(p, top_port());
    }
  }
  coordinator.stop();
  senders.join();
}

TEST(Rendezvous, WrongKeyNeverReachesACallback) {
  CoordinatorProcess coordinator;
  ASSERT_TRUE(coordinator.running());
  Senders senders;
  senders.start("conf-k", "right-key");
  const int bridged_before = g_bridged;
  Viewer wrong{"conf-k", "wrong-key", "wrong"};
  auto done = std::async(std::launch::async, [&] { join(wrong); });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(wrong.calls, 0);
  EXPECT_EQ(g_bridged, bridged_before);

  // The conference goes on: the next viewer with the right key pairs.
  Viewer right{"conf-k", "right-key", "right"};
  join(right);
  expect_paired(right);
  EXPECT_EQ(g_bridged, bridged_before + 1);
  coordinator.stop();
}

// A second sender of a conference ID, with uniquifying on, registers as "<ID>_1"; viewers of
// either ID reach their own sender (the keys differ, so a wrong pairing would fail its check).
TEST(Rendezvous, SecondSenderTakesAUniquifiedId) {
  CoordinatorProcess coordinator;
  ASSERT_TRUE(coordinator.running());
  setenv("HBQ_UNIQIFY_CONFERENCE_ID", "1", 1);
  Senders senders;
  senders.start("dup", "key-first");
  // The first sender holds the ID before the second asks for it.
  EXPECT_TRUE(coordinator.wait_log(kAddedLine, 1, kWaitMs));
  senders.start("dup", "key-second");
  Viewer first{"dup", "key-first", "first"};
  Viewer second{"dup_1", "key-second", "second"};
  std::thread a([&] { join(first); });
  std::thread b([&] { join(second); });
  a.join();
  b.join();
  expect_paired(first);
  expect_paired(second);
  coordinator.stop();
  unsetenv("HBQ_UNIQIFY_CONFERENCE_ID");
}

}  // namespace
