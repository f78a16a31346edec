// Tile encode speed, one thread: a 1920x1080 BGRA frame (flat-shaded gears as a GL demo draws
// them, and a synthetic mix of gradients, edges, text-like strokes and noise) encoded as one
// stripe into UDP tiles, beside libjpeg-turbo's tjCompress2 (accurate integer DCT, the same
// quality and sampling, output buffer preallocated) on the same frame in the same run.
// Prints megapixels per second and the ratio ours / libjpeg-turbo. ZYK_TILES_SIMD=scalar|sse2
// forces a kernel path.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "bench/tiles_bench_cases.h"
#include "tiles/primitives/cpu.h"
#include "tiles/tests/enc_test_support.h"

namespace {

using namespace zyk::tiles;

using tiles_bench::Frame;
using tiles_bench::FrameName;
using tiles_bench::kH;
using tiles_bench::kW;
using tiles_bench::SamplingName;

int64_t g_tile_bytes = 0;
int64_t g_tiles = 0;
void CountTile(unsigned char*, int32_t length) {
  g_tile_bytes += length;
  ++g_tiles;
}

void BM_Tiles(benchmark::State& state, int kind, int quality, int sampling) {
  const std::vector<uint8_t>& px = Frame(kind);
  CJPEGEncoder enc;  // per thread and kept, as the library keeps it
  TileQueue queue;
  for (auto _ : state) {
    queue.tmpl.w = static_cast<uint16_t>(kW);
    queue.tmpl.h = static_cast<uint16_t>(kH);
    g_tile_bytes = g_tiles = 0;
    enc.Clear();
    enc.AttachSource(px.data(), 4 * kW, kW, kH, 4, JPEG_COLOR_BGR);
    enc.AttachDestination(enc.TileBuffer(), CJPEGEncoder::kTileBufferBytes, quality, sampling,
                          JPEG_COLOR_YCBCR, JPEG_MODE_BASELINE, 0, 0);
    if (enc.EncodeTiles(&queue, enc.TileBuffer(), CountTile, nullptr) != JPEG_STATUS_OK)
      state.SkipWithError("encode failed");
  }
  state.counters["bytes"] = static_cast<double>(g_tile_bytes);
  state.counters["tiles"] = static_cast<double>(g_tiles);
}

void BM_Turbo(benchmark::State& state, int kind, int quality, int sampling) {
  const std::vector<uint8_t>& px = Frame(kind);
  tjhandle h = tjInitCompress();
  const int tjsamp = sampling == JPEG_SAMPLING_420 ? TJSAMP_420 : TJSAMP_444;
  unsigned long cap = tjBufSize(kW, kH, tjsamp);
  unsigned char* buf = tjAlloc(static_cast<int>(cap));
  unsigned long size = 0;
  for (auto _ : state) {
    size = cap;
    if (tjCompress2(h, px.data(), kW, 4 * kW, kH, TJPF_BGRX, &buf, &size, tjsamp, quality,
                    TJFLAG_NOREALLOC | TJFLAG_ACCURATEDCT) != 0)
      state.SkipWithError(tjGetErrorStr2(h));
  }
  state.counters["bytes"] = static_cast<double>(size);
  tjFree(buf);
  tjDestroy(h);
}

struct Figure {
  double seconds_per_frame = 0;
  double bytes = 0;
};
std::map<std::string, Figure> g_figures;

// Keeps every run's time per frame for the table printed at the end.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      Figure f;
      // CPU time of the one thread: other work on the machine does not tilt the ratio.
      f.seconds_per_frame = r.GetAdjustedCPUTime() / 1e3;  // reported in ms
      auto it = r.counters.find("bytes");
      if (it != r.counters.end()) f.bytes = it->second;
      g_figures[r.run_name.function_name] = f;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  tiles_bench::RegisterCases(BM_Tiles, BM_Turbo);
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double mp = kW * kH / 1e6;
  bench_report::heading("Tile encode, one thread (CPU time), " + std::to_string(kW) + "x" +
                        std::to_string(kH) + ", kernels: " + prim::PathName(prim::ActivePath()));
  std::printf("%-6s %4s %-6s %10s %10s %7s %10s %10s\n", "frame", "q", "samp", "ours MP/s",
              "turbo MP/s", "ratio", "ours KB", "turbo KB");
  for (int kind = 0; kind < tiles_bench::kFrameKinds; ++kind)
    for (int q : tiles_bench::kQualities)
      for (int s : tiles_bench::kSamplings) {
        const auto a = g_figures.find(tiles_bench::Name("tiles", kind, q, s));
        const auto b = g_figures.find(tiles_bench::Name("turbo", kind, q, s));
        if (a == g_figures.end() || b == g_figures.end()) continue;
        const double ours = mp / a->second.seconds_per_frame, turbo = mp / b->second.seconds_per_frame;
        std::printf("%-6s %4d %-6s %10.1f %10.1f %7.2f %10.1f %10.1f\n", FrameName(kind), q,
                    SamplingName(s), ours, turbo, ours / turbo, a->second.bytes / 1024,
                    b->second.bytes / 1024);
      }
  benchmark::Shutdown();
  return 0;
}
