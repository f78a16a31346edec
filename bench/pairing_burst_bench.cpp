// Pairing burst: 20 conferences of 10 viewers, all 200 joining at once through the coordinator
// program, a few rounds on the same coordinator and senders. Prints, per round, the time until the
// last viewer was paired and the pairings per second, and, as the anchor, what one viewer paired
// alone costs. Figures only; a round whose viewers did not all pair is reported as such.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "tests/integration/rendezvous/rdv_harness.h"

namespace rdv {
const int kPoolSize = 20;  // the coordinator's default pool
}

namespace {

using namespace rdv;

constexpr int kConferences = 20;
constexpr int kViewersEach = 10;
constexpr int kRounds = 3;
constexpr int kAloneSamples = 20;

std::string conf_name(int c) { return "burst-" + std::to_string(c); }
std::string key_name(int c) { return "burst-key-" + std::to_string(c); }

// One burst; returns the seconds until every joinwire call returned, and the viewers paired.
double burst(int round, int* paired, std::vector<double>* to_callback) {
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int c = 0; c < kConferences; ++c) {
    for (int i = 0; i < kViewersEach; ++i) {
      viewers.push_back(std::make_unique<Viewer>(
          conf_name(c), key_name(c),
          conf_name(c) + "/r" + std::to_string(round) + "-v" + std::to_string(i)));
    }
  }
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (auto& v : viewers) threads.emplace_back([&v] { join(*v); });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  *paired = 0;
  for (auto& v : viewers) {
    if (v->calls != 1 || !v->swapped) continue;
    ++*paired;
    to_callback->push_back(std::chrono::duration<double, std::milli>(v->called - t0).count());
  }
  return seconds;
}

TEST(PairingBurst, TwoHundredViewersOfTwentyConferences) {
  CoordinatorProcess coordinator;
  ASSERT_TRUE(coordinator.running());
  Senders senders;
  for (int c = 0; c < kConferences; ++c) senders.start(conf_name(c), key_name(c));
  ASSERT_TRUE(coordinator.wait_log(kAddedLine, kConferences, 60000));

  std::vector<double> alone;
  for (int i = 0; i < kAloneSamples; ++i) {
    Viewer v(conf_name(0), key_name(0), "alone-" + std::to_string(i));
    join(v);
    if (v.swapped) {
      alone.push_back(std::chrono::duration<double, std::milli>(v.called - v.joined).count());
    }
  }
  bench_report::line("anchor: one viewer paired alone, joinwire to callback median %s",
                     median_ms(alone).c_str());

  for (int round = 0; round < kRounds; ++round) {
    int paired = 0;
    std::vector<double> to_callback;
    const double seconds = burst(round, &paired, &to_callback);
    const double last_ms = to_callback.empty()
                               ? 0.0
                               : *std::max_element(to_callback.begin(), to_callback.end());
    bench_report::line(
        "round %d: %d of %d paired, all joins returned in %.2f s, last callback "
        "at %.0f ms, %.1f pairings/s, start to callback median %s",
        round, paired, kConferences * kViewersEach, seconds, last_ms, paired / seconds,
        median_ms(to_callback).c_str());
  }
  coordinator.stop();
  senders.join();
}

}  // namespace
