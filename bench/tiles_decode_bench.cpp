// Tile decode speed, one thread: a 1920x1080 BGRA frame (flat-shaded gears as a GL demo draws
// them, and a synthetic mix of gradients, edges, text-like strokes and noise) cut into UDP
// tiles by our encoder, then every tile decoded as the receiver does (DecompressTilesPatch's
// path, four bytes per pixel); beside it libjpeg-turbo's tjDecompress2 of the same frame
// encoded by tjCompress2 at the same quality and sampling, in the same run. Prints megapixels
// per second, the ratio ours / libjpeg-turbo, and the fixed cost of a one-MCU tile.
// ZYK_TILES_SIMD=scalar|sse2 forces a kernel path.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "bench/tiles_bench_cases.h"
#include "tiles/library/decoder_entry.h"
#include "tiles/primitives/cpu.h"
#include "tiles/tests/enc_test_support.h"

namespace {

using namespace zyk::tiles;

using tiles_bench::Frame;
using tiles_bench::FrameName;
using tiles_bench::kH;
using tiles_bench::kW;
using tiles_bench::SamplingName;

struct Jpeglet {
  std::vector<uint8_t> bytes;  // without transport header and EOI, as the receiver passes it
  int mcus, x, w, h;
};

std::vector<Jpeglet> TilesOf(int kind, int q, int s) {
  CJPEGEncoder enc;
  test::StripeParams p;
  p.quality = q;
  p.sampling = s;
  const test::Encoded e = test::EncodeStripe(enc, Frame(kind).data(), kW, kH, p, false);
  std::vector<Jpeglet> out;
  for (const auto& t : e.tiles) {
    const int len = test::U16le(t, tile_hdr::kLen);
    out.push_back({std::vector<uint8_t>(t.begin() + 32, t.begin() + len),
                   test::U16le(t, tile_hdr::kMcus), test::U16le(t, tile_hdr::kX),
                   test::U16le(t, tile_hdr::kW), test::U16le(t, tile_hdr::kH)});
  }
  return out;
}

struct Figures {
  double seconds_per_frame = 0;
  double tiles = 0;
};
std::map<std::string, Figures> g_figures;

void BM_Tiles(benchmark::State& state, int kind, int q, int s) {
  const std::vector<Jpeglet> tiles = TilesOf(kind, q, s);
  size_t biggest = 0;
  for (const auto& t : tiles) biggest = std::max(biggest, static_cast<size_t>(t.w) * t.h * 4);
  std::vector<uint8_t> out(biggest);
  for (auto _ : state) {
    for (const auto& t : tiles) {
      const JpegStatus st =
          DecodeJpegTile(t.bytes.data(), static_cast<int32_t>(t.bytes.size()), out.data(),
                         static_cast<size_t>(t.w) * t.h * 4, t.mcus, t.x, kW, 4);
      if (st != JPEG_STATUS_OK) state.SkipWithError("tile refused");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["tiles"] = static_cast<double>(tiles.size());
}

void BM_Turbo(benchmark::State& state, int kind, int q, int s) {
  tjhandle c = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  tjCompress2(c, Frame(kind).data(), kW, 0, kH, TJPF_BGRX, &jpeg, &size,
              s == JPEG_SAMPLING_420 ? TJSAMP_420 : TJSAMP_444, q, 0);
  tjDestroy(c);
  tjhandle d = tjInitDecompress();
  std::vector<uint8_t> out(static_cast<size_t>(kW) * kH * 4);
  for (auto _ : state) {
    if (tjDecompress2(d, jpeg, size, out.data(), kW, 0, kH, TJPF_BGRX, 0) != 0)
      state.SkipWithError("tjDecompress2 failed");
    benchmark::DoNotOptimize(out.data());
  }
  tjDestroy(d);
  tjFree(jpeg);
}

// The fixed cost of a tile: one flat MCU (the smallest tile the writer makes).
void BM_OneMcuTile(benchmark::State& state, int s) {
  const int mw = s == JPEG_SAMPLING_444 ? 8 : 16, mh = s == JPEG_SAMPLING_420 ? 16 : 8;
  std::vector<uint8_t> flat(static_cast<size_t>(mw) * mh * 4, 90);
  CJPEGEncoder enc;
  test::StripeParams p;
  p.sampling = s;
  const test::Encoded e = test::EncodeStripe(enc, flat.data(), mw, mh, p, false);
  const auto& t = e.tiles.at(0);
  const std::vector<uint8_t> j(t.begin() + 32, t.begin() + test::U16le(t, tile_hdr::kLen));
  std::vector<uint8_t> out(flat.size());
  for (auto _ : state) {
    DecodeJpegTile(j.data(), static_cast<int32_t>(j.size()), out.data(), out.size(), 1, 0, mw, 4);
    benchmark::DoNotOptimize(out.data());
  }
}

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      Figures f;
      f.seconds_per_frame = r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      const auto it = r.counters.find("tiles");
      if (it != r.counters.end()) f.tiles = it->second;
      std::string name = r.benchmark_name();
      name = name.substr(0, name.find("/min_time"));
      g_figures[name] = f;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  tiles_bench::RegisterCases(BM_Tiles, BM_Turbo);
  for (int s : tiles_bench::kSamplings)
    benchmark::RegisterBenchmark((std::string("one_mcu_tile/") + SamplingName(s)).c_str(),
                                 BM_OneMcuTile, s)
        ->Unit(benchmark::kMicrosecond)->MinTime(0.3);
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double mp = kW * kH / 1e6;
  bench_report::heading("Tile decode, one thread (CPU time), " + std::to_string(kW) + "x" +
                        std::to_string(kH) + ", kernels: " + prim::PathName(prim::ActivePath()));
  std::printf("%-6s %4s %-6s %7s %10s %10s %7s\n", "frame", "q", "samp", "tiles", "ours MP/s",
              "turbo MP/s", "ratio");
  for (int kind = 0; kind < tiles_bench::kFrameKinds; ++kind)
    for (int q : tiles_bench::kQualities)
      for (int s : tiles_bench::kSamplings) {
        const auto a = g_figures.find(tiles_bench::Name("tiles", kind, q, s));
        const auto b = g_figures.find(tiles_bench::Name("turbo", kind, q, s));
        if (a == g_figures.end() || b == g_figures.end()) continue;
        const double ours = mp / a->second.seconds_per_frame, turbo = mp / b->second.seconds_per_frame;
        std::printf("%-6s %4d %-6s %7.0f %10.1f %10.1f %7.2f\n", FrameName(kind), q,
                    SamplingName(s), a->second.tiles, ours, turbo, ours / turbo);
      }
  for (int s : tiles_bench::kSamplings) {
    const auto a = g_figures.find(std::string("one_mcu_tile/") + SamplingName(s));
    if (a != g_figures.end())
      std::printf("fixed cost, one-MCU tile %s: %.2f us\n", SamplingName(s),
                  a->second.seconds_per_frame * 1e6);
  }
  benchmark::Shutdown();
  return 0;
}
