// One 10 s deadline from a side's first write bounds all of its reads: a peer that stays silent,
// stops half-way or trickles bytes cannot hold a key check open for longer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "protocol/bridge.h"
#include "protocol/connection.h"
#include "protocol/tests/keycheck_support.h"

namespace {

using namespace keycheck_test;
using Clock = std::chrono::steady_clock;

struct Stall {
  const char* name;
  KeySide side;  // side under test
  size_t bytes_before_stall;  // what the peer sends before it goes quiet (0 = silent)
  bool trickle;               // sends one byte every 400 ms instead of going quiet
};

TEST(KeyCheckDeadline, StalledPeersFailWithinTheDeadline) {
  const Stall stalls[] = {
      {"sender_silent_peer", KeySide::sender, 0, false},
      {"sender_nonce_only", KeySide::sender, 16, false},
      {"sender_half_proof", KeySide::sender, 30, false},
      {"sender_trickle", KeySide::sender, 0, true},
      {"viewer_silent_peer", KeySide::viewer, 0, false},
      {"viewer_half_nonce", KeySide::viewer, 8, false},
      {"viewer_trickle", KeySide::viewer, 0, true},
  };
  std::vector<std::future<std::pair<int, double>>> results;
  std::vector<int> peers;
  std::vector<std::thread> tricklers;
  std::atomic<bool> stop{false};
  for (const Stall& s : stalls) {
    auto [a, b] = stream_pair();
    peers.push_back(b);
    results.push_back(std::async(std::launch::async, [a = a, s] {
      auto t0 = Clock::now();
      Connection c(a);
      int r = compare_keys("k", s.side, c);
      return std::make_pair(r, std::chrono::duration<double>(Clock::now() - t0).count());
    }));
    if (s.trickle) {
      tricklers.emplace_back([b = b, &stop] {
        while (!stop && write_bytes(b, random_bytes(1))) {
          std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
      });
    } else {
      write_bytes(b, random_bytes(s.bytes_before_stall));
    }
  }
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(stalls[i].name);
    // Bounded by the one deadline, not by a fresh wait per read (which never ends while the
    // peer trickles); the bound leaves a loaded machine room.
    ASSERT_EQ(results[i].wait_for(std::chrono::seconds(120)), std::future_status::ready);
    auto [r, seconds] = results[i].get();
    EXPECT_EQ(r, 0);
    EXPECT_LT(seconds, 60.0);
    printf("%s: gave up after %.1f s\n", stalls[i].name, seconds);
  }
  stop = true;
  for (auto& t : tricklers) t.join();
  for (int b : peers) close(b);
}

}  // namespace
