// Patch codec and run-length codec against plain LZ4 (LZ4_compress_default / LZ4_decompress_safe)
// on the same bytes: one 1920x1080 BGRA frame of GL-like content and one synthetic mix, one
// thread. Prints MB/s of raw pixels and the compression ratio, then the ratios to the anchor.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "jrt/libjrt/rle.h"
#include "patch/tests/test_frames.h"
#include "patch/zyk_patch.h"

namespace {

constexpr int kW = 1920, kH = 1080;

// Each frame is built on its first call and kept in a function-local static, so building the test
// content never falls inside a timed loop; kind 0 gives gears, any other value gives mixed.
const std::vector<uint8_t>& frame(int kind) {
  static const std::vector<uint8_t> gears = test_frames::gears_frame(kW, kH);
  static const std::vector<uint8_t> mixed = test_frames::mixed_frame(kW, kH);
  return kind == 0 ? gears : mixed;
}
const char* frame_name(int kind) { return kind == 0 ? "gears" : "mixed"; }

struct Codec {
  CompressPatch_fn compress;
  DecompressPatch_fn decompress;
};
// Both codecs share the CompressPatch_fn / DecompressPatch_fn signatures, so one benchmark body
// serves either; which 0 picks run-length, any other value the patch codec.
Codec codec(int which) { return which == 0 ? Codec{rle_compress, rle_decompress}
                                           : Codec{CompressPatch, DecompressPatch}; }

// Bytes processed count raw pixel bytes in both directions, so MB/s is always of uncompressed
// input; ratio is raw over packed, e.g. 8,294,400 bytes (1920x1080x4) packed into 829,440 gives
// 10.0.
void set_figures(benchmark::State& state, size_t raw, size_t packed) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raw));
  state.counters["ratio"] = double(raw) / double(packed);
}

// which: 0 run-length, 1 patch codec. Includes the encoder's allocation and release, as the
// sender pays them.
void BM_Compress(benchmark::State& state, int which, int kind) {
  const auto& px = frame(kind);
  const Codec c = codec(which);
  // Kept outside the loop so the last iteration's packed size feeds the ratio.
  int size = 0;
  for (auto _ : state) {
    void* out = nullptr;
    jrt_free_fn release = nullptr;
    int word = 0;
    // word is filled by compress and must be handed back to decompress with the packed bytes, as
    // BM_Decompress does.
    if (!c.compress(px.data(), 4, kW, kH, &out, &release, &size, &word, nullptr))
      state.SkipWithError("compress failed");
    benchmark::DoNotOptimize(out);
    // The output is released inside the timed loop, so its allocation and release count in the
    // figure.
    release(out);
  }
  set_figures(state, px.size(), size_t(size));
}

void BM_Decompress(benchmark::State& state, int which, int kind) {
  const auto& px = frame(kind);
  const Codec c = codec(which);
  void* out = nullptr;
  jrt_free_fn release = nullptr;
  int size = 0, word = 0;
  // Compressed once before the loop; only decompression is timed, and size and word come from this
  // one call.
  c.compress(px.data(), 4, kW, kH, &out, &release, &size, &word, nullptr);
  std::vector<uint8_t> dst(px.size());
  for (auto _ : state) {
    if (!c.decompress(out, 4, kW, 0, 0, kW, kH, size, dst.data(), word))
      state.SkipWithError("decompress failed");
    // Keeps the writes into dst from being optimized away.
    benchmark::ClobberMemory();
  }
  release(out);
  set_figures(state, px.size(), size_t(size));
}

// The anchor: plain LZ4 block compression into a buffer made once.
void BM_Lz4Compress(benchmark::State& state, int kind) {
  const auto& px = frame(kind);
  // LZ4_compressBound is the worst-case packed size, so compression never runs out of room in this
  // buffer.
  std::vector<char> out(LZ4_compressBound(int(px.size())));
  int size = 0;
  for (auto _ : state) {
    size = LZ4_compress_default(reinterpret_cast<const char*>(px.data()), out.data(),
                                int(px.size()), int(out.size()));
    benchmark::DoNotOptimize(size);
  }
  set_figures(state, px.size(), size_t(size));
}

void BM_Lz4Decompress(benchmark::State& state, int kind) {
  const auto& px = frame(kind);
  std::vector<char> packed(LZ4_compressBound(int(px.size())));
  const int size = LZ4_compress_default(reinterpret_cast<const char*>(px.data()), packed.data(),
                                        int(px.size()), int(packed.size()));
  std::vector<char> dst(px.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(LZ4_decompress_safe(packed.data(), dst.data(), size, int(dst.size())));
    benchmark::ClobberMemory();
  }
  set_figures(state, px.size(), size_t(size));
}

// Keeps each run's MB/s and ratio for the summary.
struct Figures {
  double mb_s = 0, ratio = 0;
};
// Keyed by the registered name, e.g. "patch_compress/gears"; Recorder fills it during the runs and
// print_summary reads it afterwards.
std::map<std::string, Figures> g_figures;

class Recorder : public benchmark::ConsoleReporter {
 public:
  // Records each run before handing it on, so the normal console output still appears; runs that
  // failed are left out and later read as zeros.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      Figures f;
      const auto bps = r.counters.find("bytes_per_second");
      // bytes_per_second is the counter derived from SetBytesProcessed; dividing by 1e6 turns it
      // into MB/s.
      if (bps != r.counters.end()) f.mb_s = bps->second.value / 1e6;
      const auto ratio = r.counters.find("ratio");
      if (ratio != r.counters.end()) f.ratio = ratio->second.value;
      g_figures[r.benchmark_name()] = f;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// These names must match the keys print_summary builds from codec, direction and frame.
void register_all() {
  for (int kind = 0; kind < 2; ++kind) {
    const std::string k = frame_name(kind);
    benchmark::RegisterBenchmark(("lz4_compress/" + k).c_str(), BM_Lz4Compress, kind);
    benchmark::RegisterBenchmark(("lz4_decompress/" + k).c_str(), BM_Lz4Decompress, kind);
    benchmark::RegisterBenchmark(("patch_compress/" + k).c_str(), BM_Compress, 1, kind);
    benchmark::RegisterBenchmark(("patch_decompress/" + k).c_str(), BM_Decompress, 1, kind);
    benchmark::RegisterBenchmark(("rle_compress/" + k).c_str(), BM_Compress, 0, kind);
    benchmark::RegisterBenchmark(("rle_decompress/" + k).c_str(), BM_Decompress, 0, kind);
  }
}

void print_summary() {
  std::printf("\n%-8s %-6s %-11s %10s %10s %8s %8s\n", "frame", "codec", "direction", "MB/s",
              "vs lz4", "ratio", "vs lz4");
  for (int kind = 0; kind < 2; ++kind) {
    const std::string k = frame_name(kind);
    for (const char* dir : {"compress", "decompress"}) {
      // operator[] yields zero figures for a name that never ran, and a zero anchor prints 0.00x
      // instead of dividing.
      const Figures anchor = g_figures[std::string("lz4_") + dir + "/" + k];
      for (const char* c : {"lz4", "patch", "rle"}) {
        const Figures f = g_figures[std::string(c) + "_" + dir + "/" + k];
        // Ratios are of the same frame and direction, e.g. patch at 3000 MB/s against lz4 at 1500
        // MB/s prints 2.00x.
        std::printf("%-8s %-6s %-11s %10.0f %9.2fx %8.2f %7.2fx\n", k.c_str(), c, dir, f.mb_s,
                    anchor.mb_s > 0 ? f.mb_s / anchor.mb_s : 0.0, f.ratio,
                    anchor.ratio > 0 ? f.ratio / anchor.ratio : 0.0);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_all();
  Recorder recorder;
  // The recorder replaces the default console reporter; the summary can only print after every run
  // has been recorded.
  benchmark::RunSpecifiedBenchmarks(&recorder);
  print_summary();
  benchmark::Shutdown();
  return 0;
}
