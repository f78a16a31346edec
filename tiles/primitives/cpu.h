// Run-time choice of the kernel path. Every kernel has a scalar reference; the SSE2 path is the
// x86-64 baseline and AVX2 is taken when the CPU has it. ZYK_TILES_SIMD ("scalar", "sse2",
// "avx2") lowers the choice for tests and benchmarks; it never raises it above what the CPU has.
//
// Encoder and decoder kernels both select through ActivePath(), so one setting moves both.
#pragma once

// For small helpers in headers that *_avx2.cpp files include: always inlined, so the linker can
// never pick an out-of-line copy built for AVX2 for a caller on another path.
#define ZYK_KERNEL_INLINE inline __attribute__((always_inline))

namespace zyk::tiles::prim {

enum class CpuPath : int { kScalar = 0, kSse2 = 1, kAvx2 = 2 };

constexpr int kCpuPathCount = 3;
inline constexpr const char* kSimdEnvName = "ZYK_TILES_SIMD";

// True when this CPU can run kernels of that path (scalar and SSE2 always on x86-64).
bool PathSupported(CpuPath path);

// The best supported path, lowered by ZYK_TILES_SIMD. Read once per process (thread-safe);
// an unknown value of the setting is ignored.
CpuPath ActivePath();

// Reads ZYK_TILES_SIMD again; for tests and benchmarks that change it while running. Not safe
// while another thread calls setenv.
void RefreshActivePath();

const char* PathName(CpuPath path);

}  // namespace zyk::tiles::prim
