// One frame sender and one receiver session over loopback TCP: 1920x1080 frames with the patch
// codec and with the run-length codec. Figures: frames per second delivered and painted, CPU per
// frame on each side, latency from the capture call to the swap (median, 99th percentile); the
// anchor is the bare cost of the same frames' compress + decompress + memcpy, measured first in
// the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "jrt/libjrt/rle.h"
#include "patch/zyk_patch.h"
#include "receiver/engine/backend.h"
#include "tests/integration/receiver/loopback_harness.h"

namespace {

using receiver_loopback::codec;
using clock_type = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kStripes = 4;
constexpr int kFrames = 120;
constexpr int kDistinctFrames = 4;
constexpr uint32_t kWindow = 0xB0;

// A remoteseat-like backend: every patch is copied into one top-down image; swaps are timed.
struct canvas_backend {
  std::vector<uint8_t> image = std::vector<uint8_t>(size_t(kWidth) * kHeight * 4);
  std::mutex lock;
  std::map<int32_t, clock_type::time_point> captured;  // frame -> capture call
  std::vector<double> latency_ms;
  std::atomic<int> swaps{0};
  std::atomic<double> painter_cpu{0};
} g_canvas;

int canvas_paint(wndw*, int32_t x, int32_t y, int32_t w, int32_t h, int32_t, void* pixels,
                 jrt_free_fn, const tile_geometry*) {
  const auto* src = static_cast<const uint8_t*>(pixels);
  for (int32_t k = 0; k < h; ++k) {
    const int32_t row = y + k;
    if (row < 0 || row >= kHeight) continue;
    std::memcpy(&g_canvas.image[(size_t(row) * kWidth + size_t(x)) * 4],
                src + size_t(h - 1 - k) * size_t(w) * 4, size_t(std::min(w, kWidth - x)) * 4);
  }
  return 1;
}
void canvas_swap(wndw* w) {
  const auto now = clock_type::now();
  {
    std::lock_guard<std::mutex> hold(g_canvas.lock);
    const auto it = g_canvas.captured.find(w->key_frame);
    if (it != g_canvas.captured.end()) {
      g_canvas.latency_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
    }
  }
  g_canvas.painter_cpu = receiver_loopback::this_thread_cpu();
  ++g_canvas.swaps;
}
void init_window(wndw* w) { w->initialised = 1; }
int configure(wndw*) { return 1; }
void nothing(wndw*) {}
const window_backend kCanvas = {init_window, configure, nothing, nothing, canvas_paint, canvas_swap,
                                nullptr};

struct frames {
  client_rect rect{0, 0, kWidth, kHeight};
  std::vector<receiver_loopback::frame_pixels> distinct;
  explicit frames(bool alpha) {
    for (int i = 0; i < kDistinctFrames; ++i) {
      distinct.push_back(receiver_loopback::make_frame(rect, kStripes, uint32_t(i + 1), alpha));
    }
  }
};

// The anchor: compress, decompress and copy every stripe of the frames, on one thread.
double anchor_ms_per_frame(codec c, const frames& f) {
  const CompressPatch_fn compress = c == codec::patch ? CompressPatch : rle_compress;
  const DecompressPatch_fn decompress = c == codec::patch ? DecompressPatch : rle_decompress;
  std::vector<uint8_t> decoded(size_t(kWidth) * kHeight * 4);
  const auto started = clock_type::now();
  for (int n = 0; n < kFrames; ++n) {
    const auto& frame = f.distinct[size_t(n % kDistinctFrames)];
    for (const auto& stripe : frame.stripes) {
      const int rows = int(stripe.size() / 4 / kWidth);
      void* out;
      jrt_free_fn out_free;
      int size = 0, word = 0;
      codec_params params{};
      compress(stripe.data(), 4, kWidth, rows, &out, &out_free, &size, &word, &params);
      decompress(out, 4, kWidth, 0, 0, kWidth, rows, size, decoded.data(), word);
      out_free(out);
      std::memcpy(g_canvas.image.data(), decoded.data(), stripe.size());
    }
  }
  benchmark::DoNotOptimize(g_canvas.image.data());
  return std::chrono::duration<double, std::milli>(clock_type::now() - started).count() / kFrames;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

void BM_ReceiverLoopback(benchmark::State& state) {
  const codec c = state.range(0) == 0 ? codec::patch : codec::run_length;
  const frames f(c == codec::patch);
  const double anchor = anchor_ms_per_frame(c, f);
  receiver_set_window_backend(&kCanvas);
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> hold(g_canvas.lock);
      g_canvas.captured.clear();
      g_canvas.latency_ms.clear();
    }
    g_canvas.swaps = 0;
    receiver_loopback::harness h(c);
    h.snapshot().pacing_ms = 0;  // as fast as the two ends go (non-interactive mode paces)
    if (!h.add_session()) {
      state.SkipWithError("no session");
      break;
    }
    const double capture_cpu0 = receiver_loopback::this_thread_cpu();
    const double sender_cpu0 = h.sender_loop_cpu(0);
    const double session_cpu0 = h.receiver_session_cpu(0);
    const double painter_cpu0 = g_canvas.painter_cpu.load();
    const auto started = clock_type::now();
    for (int n = 0; n < kFrames; ++n) {
      {
        std::lock_guard<std::mutex> hold(g_canvas.lock);
        g_canvas.captured[n + 1] = clock_type::now();  // the sender numbers frames from 1
      }
      h.capture(kWindow, f.rect, f.distinct[size_t(n % kDistinctFrames)]);
    }
    receiver_loopback::eventually([&] { return g_canvas.swaps.load() >= kFrames; }, 60000);
    const double seconds = std::chrono::duration<double>(clock_type::now() - started).count();
    const double sender_cpu = receiver_loopback::this_thread_cpu() - capture_cpu0 +
                              h.sender_loop_cpu(0) - sender_cpu0;
    const double receiver_cpu = h.receiver_session_cpu(0) - session_cpu0 +
                                g_canvas.painter_cpu.load() - painter_cpu0;
    std::vector<double> latency;
    {
      std::lock_guard<std::mutex> hold(g_canvas.lock);
      latency = g_canvas.latency_ms;
    }
    const double fps = g_canvas.swaps.load() / seconds;
    state.counters["frames_per_s"] = fps;
    state.counters["sender_cpu_ms_per_frame"] = sender_cpu * 1000 / kFrames;
    state.counters["receiver_cpu_ms_per_frame"] = receiver_cpu * 1000 / kFrames;
    state.counters["latency_median_ms"] = percentile(latency, 0.5);
    state.counters["latency_p99_ms"] = percentile(latency, 0.99);
    state.counters["anchor_ms_per_frame"] = anchor;
    state.counters["ms_per_frame_vs_anchor"] = (1000.0 / fps) / anchor;
  }
  receiver_set_window_backend(nullptr);
  state.SetLabel(std::string(receiver_loopback::codec_name(c)) + " 1920x1080, " +
                 std::to_string(kStripes) + " stripes, " + std::to_string(kFrames) + " frames");
}

BENCHMARK(BM_ReceiverLoopback)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
