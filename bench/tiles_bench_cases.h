// The cases the tile encode and decode benchmarks share: the 1920x1080 frames (flat-shaded gears
// as a GL demo draws them, and the synthetic mix), the qualities and samplings, and the names the
// figures are found by, "<who>/<frame>/q<quality>/<sampling>".
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tiles/tests/enc_test_support.h"

namespace tiles_bench {

inline constexpr int kW = 1920, kH = 1080;
inline constexpr int kFrameKinds = 2;
inline constexpr int kQualities[] = {10, 60, 80};
inline constexpr int kSamplings[] = {zyk::tiles::JPEG_SAMPLING_420, zyk::tiles::JPEG_SAMPLING_444};

inline const std::vector<uint8_t>& Frame(int kind) {
  static const std::vector<uint8_t> gears = zyk::tiles::test::GearsFrame(kW, kH);
  static const std::vector<uint8_t> mix = zyk::tiles::test::MixFrame(kW, kH);
  return kind == 0 ? gears : mix;
}
inline const char* FrameName(int kind) { return kind == 0 ? "gears" : "mix"; }
inline const char* SamplingName(int s) {
  return s == zyk::tiles::JPEG_SAMPLING_420 ? "4:2:0" : "4:4:4";
}

inline std::string Name(const char* who, int kind, int q, int s) {
  return std::string(who) + "/" + FrameName(kind) + "/q" + std::to_string(q) + "/" +
         SamplingName(s);
}

// Registers ours and libjpeg-turbo's run of every case, each case's two one after the other so
// that both see the same state of the machine.
template <class Ours, class Turbo>
void RegisterCases(Ours ours, Turbo turbo) {
  for (int kind = 0; kind < kFrameKinds; ++kind) {
    for (int q : kQualities) {
      for (int s : kSamplings) {
        benchmark::RegisterBenchmark(Name("tiles", kind, q, s).c_str(), ours, kind, q, s)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.3);
        benchmark::RegisterBenchmark(Name("turbo", kind, q, s).c_str(), turbo, kind, q, s)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.3);
      }
    }
  }
}

}  // namespace tiles_bench
