/*
 * Picks the kernel path once per process: the best path the CPU reports, lowered but never raised
 * by the environment setting. The choice is cached in an atomic that holds -1 until the first
 * read.
 */
#include "tiles/primitives/cpu.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace zyk::tiles::prim {
namespace {

CpuPath BestPath() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? CpuPath::kAvx2 : CpuPath::kSse2;
}

CpuPath PathFromEnvironment() {
  CpuPath best = BestPath();
  const char* v = std::getenv(kSimdEnvName);
  if (v == nullptr) return best;
  CpuPath wanted = best;
  if (std::strcmp(v, "scalar") == 0) wanted = CpuPath::kScalar;
  else if (std::strcmp(v, "sse2") == 0) wanted = CpuPath::kSse2;
  else if (std::strcmp(v, "avx2") == 0) wanted = CpuPath::kAvx2;
  // The enum is ordered scalar < sse2 < avx2, so the lower of the two wins; asking for avx2 on a
  // CPU without it gives sse2, and an unrecognised value keeps best.
  return static_cast<int>(wanted) < static_cast<int>(best) ? wanted : best;
}

std::atomic<int> g_path{-1};

}  // namespace

bool PathSupported(CpuPath path) {
  return static_cast<int>(path) <= static_cast<int>(BestPath());
}

CpuPath ActivePath() {
  int p = g_path.load(std::memory_order_acquire);
  if (p < 0) {
    p = static_cast<int>(PathFromEnvironment());
    g_path.store(p, std::memory_order_release);  // a racing first call stores the same value
  }
  return static_cast<CpuPath>(p);
}

void RefreshActivePath() {
  g_path.store(static_cast<int>(PathFromEnvironment()), std::memory_order_release);
}

const char* PathName(CpuPath path) {
  switch (path) {
    case CpuPath::kScalar: return "scalar";
    case CpuPath::kSse2: return "sse2";
    case CpuPath::kAvx2: return "avx2";
  }
  return "?";
}

}  // namespace zyk::tiles::prim
