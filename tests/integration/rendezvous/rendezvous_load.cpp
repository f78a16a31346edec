// Load: 20 conferences of 10 viewers each pair at once through one coordinator. Every pairing
// completes with a working socket, the pool is whole afterwards, and neither the coordinator nor
// this process keeps a thread or a descriptor of them. Prints pairings per second and the median
// time from the joinwire call to its callback (figures only; nothing is asserted on time).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "tests/integration/rendezvous/rdv_harness.h"

namespace rdv {
const int kPoolSize = 20;
}

namespace {

using namespace rdv;
using namespace std::chrono_literals;

constexpr int kConferences = 20;
constexpr int kViewersEach = 10;
// A bound for each count to come back, past what a loaded machine needs.
constexpr int kSettleMs = 120000;
// Joins a viewer may make. A key check that runs out of its time (its peer stalled, as a starved
// machine makes it look) ends the join uncalled, and a viewer then joins again, as a user would.
constexpr int kJoins = 3;

// Waits until value() has stayed the same for a fixed window (what must not happen: a change in
// five readings 100 ms apart), and returns it.
template <class F>
int steady(F value) {
  int last = value();
  for (int stable = 0, i = 0; stable < 5 && i < 200; ++i) {
    std::this_thread::sleep_for(100ms);
    int now = value();
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
  return last;
}

TEST(RendezvousLoad, TwentyConferencesOfTenViewersPairAtOnce) {
  const pid_t self = getpid();
  // A sanitizer starts a helper thread of its own with the first thread; count it in the baseline.
  std::thread([] {}).join();
  const int threads_before = threads_of(self);
  const int fds_before = descriptors_of(self);
  {
    CoordinatorProcess coordinator(kShortDelays);
    ASSERT_TRUE(coordinator.running());
    Senders senders;
    std::vector<std::string> confs;
    for (int c = 0; c < kConferences; ++c) {
      confs.push_back("load-" + std::to_string(c));
      senders.start(confs.back(), "key-" + std::to_string(c));
    }
    // Every sender's service (its servicer, reader and pairing threads) exists once it is added.
    ASSERT_TRUE(coordinator.wait_log(kAddedLine, kConferences, 60000));
    const int coord_threads = steady([&] { return coordinator.threads(); });
    const int coord_fds = steady([&] { return coordinator.descriptors(); });

    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int c = 0; c < kConferences; ++c) {
      for (int i = 0; i < kViewersEach; ++i) {
        // Each conference has its own key: a viewer paired with another conference's sender
        // would fail its key check and never be called.
        viewers.push_back(std::make_unique<Viewer>(confs[c], "key-" + std::to_string(c),
                                                   confs[c] + "/viewer-" + std::to_string(i)));
      }
    }
    const int bridged_before = g_bridged;
    const auto t0 = Clock::now();
    std::atomic<int> joined_again{0};
    std::vector<std::thread> threads;
    for (auto& v : viewers) {
      threads.emplace_back([&v, &joined_again] {
        join(*v);
        for (int j = 1; j < kJoins && v->calls == 0; ++j, ++joined_again) join(*v);
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

    std::vector<double> to_callback;
    int paired = 0;
    for (auto& v : viewers) {
      EXPECT_EQ(v->calls, 1) << v->token;
      EXPECT_TRUE(v->swapped) << v->token;
      if (v->calls == 1 && v->swapped) {
        ++paired;
        to_callback.push_back(
            std::chrono::duration<double, std::milli>(v->called - v->joined).count());
      }
    }
    EXPECT_EQ(paired, kConferences * kViewersEach);
    EXPECT_EQ(g_bridged - bridged_before, kConferences * kViewersEach);
    // Joins that arrive together share one wake-up of their conference's pairing thread; each
    // pairing that ends brings the next nomination, so the burst pairs at the handshakes' pace.
    printf("[ FIGURES  ] %d pairings in %.2f s: %.1f pairings/s; joinwire to callback median %s; "
           "joined again %d\n",
           paired, seconds, paired / seconds, median_ms(to_callback).c_str(),
           joined_again.load());

    // The same path one viewer at a time: what a pairing costs when no wake-up is shared.
    std::vector<double> alone;
    for (int i = 0; i < 20; ++i) {
      Viewer v(confs[0], "key-0", "alone-" + std::to_string(i));
      join(v);
      EXPECT_TRUE(v.swapped) << v.token;
      alone.push_back(std::chrono::duration<double, std::milli>(v.called - v.joined).count());
    }
    printf("[ FIGURES  ] one viewer at a time: joinwire to callback median %s\n",
           median_ms(alone).c_str());

    // The coordinator is back to its threads and descriptors before the viewers came, but for
    // the one thread its pairing ledger starts the first time an "Approve " waits for a port.
    const int threads_after = settle_within([&] { return coordinator.threads(); }, coord_threads,
                                            coord_threads + 1, kSettleMs);
    EXPECT_GE(threads_after, coord_threads);
    EXPECT_LE(threads_after, coord_threads + 1);
    EXPECT_EQ(settle([&] { return coordinator.descriptors(); }, coord_fds, kSettleMs), coord_fds);

    // A pairing that a busy machine made give up its port (abandoned, or found in use by a
    // servicer that had not yet closed its listener) gives it back only after its delay.
    if (auto ports = claim_whole_pool(confs, pool_return_ms(kShortDelays))) {
      EXPECT_EQ(ports->size(), static_cast<size_t>(kPoolSize));
    }

    coordinator.stop();
    senders.join();
  }
  // Senders, their servicers and every viewer's reader and bridge threads are gone.
  EXPECT_EQ(settle([&] { return threads_of(self); }, threads_before, kSettleMs), threads_before);
  EXPECT_EQ(settle([&] { return descriptors_of(self); }, fds_before, kSettleMs), fds_before);
}

}  // namespace
