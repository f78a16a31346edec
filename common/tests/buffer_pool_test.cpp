#include "common/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace {

using zyk::buffer_pool;

// Bigger, smaller, bigger again: each request is served by the best idle fit and never by a
// buffer too small for it; a request far below an idle buffer's size gets a buffer of its own.
TEST(BufferPool, ReusesTheBestFitAcrossSizes) {
  buffer_pool pool(4, 1 << 20);
  struct step {
    size_t size;
    char buffer;  // which buffer serves it; a letter not seen before is a new one
  };
  const step steps[] = {{4000, 'A'}, {3000, 'A'}, {5000, 'B'}, {4000, 'A'}, {4500, 'B'},
                        {1000, 'C'}, {2000, 'A'}, {8000, 'D'}, {7000, 'D'}, {1000, 'C'}};
  std::map<char, void*> seen;
  for (const step& s : steps) {
    void* p = pool.take(s.size);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(buffer_pool::capacity(p), s.size);
    std::memset(p, 0x5A, s.size);  // ASan: the whole request is ours
    if (seen.count(s.buffer)) {
      EXPECT_EQ(p, seen[s.buffer]) << s.size << " should reuse " << s.buffer;
    } else {
      for (const auto& [name, q] : seen) EXPECT_NE(p, q) << s.size << " reused " << name;
      seen[s.buffer] = p;
    }
    buffer_pool::release(p);
  }
  EXPECT_EQ(pool.idle(), 4u);
}

// However many buffers were out at once, what stays idle is at most max_idle buffers and
// max_idle_bytes bytes, the largest kept; a buffer above the byte bound is never kept.
TEST(BufferPool, IdleBuffersAndBytesAreBounded) {
  buffer_pool pool(3, 10000);
  std::vector<void*> out;
  for (size_t n : {1000u, 2000u, 3000u, 4000u, 5000u, 6000u}) out.push_back(pool.take(n));
  for (void* p : out) buffer_pool::release(p);
  // The smallest go first: 5000 + 6000 would pass the byte bound, so the 6000 stays alone.
  EXPECT_EQ(pool.idle(), 1u);
  EXPECT_EQ(pool.idle_bytes(), 6000u);

  void* huge = pool.take(20000);
  buffer_pool::release(huge);
  EXPECT_LE(pool.idle_bytes(), 10000u);

  out.clear();
  for (int i = 0; i < 20; ++i) out.push_back(pool.take(100));
  for (void* p : out) buffer_pool::release(p);
  EXPECT_LE(pool.idle(), 3u);
  EXPECT_LE(pool.idle_bytes(), 10000u);
  buffer_pool::release(nullptr);
}

// Every buffer starts at the pool's alignment and holds what was asked for, whether new or reused
// (the interceptor reads stripes into 64-byte aligned buffers).
TEST(BufferPool, BuffersStartAtThePoolsAlignment) {
  for (size_t alignment : {size_t(8), alignof(std::max_align_t), size_t(64), size_t(4096)}) {
    SCOPED_TRACE(alignment);
    const size_t expected =
        alignment < alignof(std::max_align_t) ? alignof(std::max_align_t) : alignment;
    buffer_pool pool(4, 1 << 20, alignment);
    for (size_t n : {1u, 100u, 4096u, 3000u, 70000u, 50000u}) {
      void* p = pool.take(n);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % expected, 0u) << n;
      EXPECT_GE(buffer_pool::capacity(p), n);
      std::memset(p, 0x5A, buffer_pool::capacity(p));  // ASan: the whole capacity is ours
      buffer_pool::release(p);
    }
    EXPECT_GT(pool.idle(), 0u);
  }
}

// A drained pool (its module is going) frees what it kept and keeps nothing returned later.
TEST(BufferPool, DrainedPoolKeepsNothing) {
  buffer_pool pool(4, 1 << 20);
  void* kept = pool.take(100);
  void* out = pool.take(200);
  buffer_pool::release(kept);
  ASSERT_EQ(pool.idle(), 1u);
  pool.drain();
  EXPECT_EQ(pool.idle(), 0u);
  buffer_pool::release(out);
  EXPECT_EQ(pool.idle(), 0u);
  EXPECT_EQ(pool.idle_bytes(), 0u);
}

// Buffers taken on one thread and released on another, as payloads go from a session's reader
// to a painter (TSan watches the pool's bookkeeping).
TEST(BufferPool, TakenAndReleasedOnDifferentThreads) {
  buffer_pool pool(8, 1 << 20);
  constexpr int kThreads = 4, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, t] {
      std::vector<void*> held;
      for (int i = 0; i < kRounds; ++i) {
        const size_t n = 64 + size_t((i * 7 + t * 13) % 512);
        auto* p = static_cast<uint8_t*>(pool.take(n));
        ASSERT_NE(p, nullptr);
        std::memset(p, t, n);
        held.push_back(p);
        if (held.size() > 3) {
          buffer_pool::release(held.front());
          held.erase(held.begin());
        }
      }
      for (void* p : held) buffer_pool::release(p);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(pool.idle(), 8u);
}

}  // namespace
