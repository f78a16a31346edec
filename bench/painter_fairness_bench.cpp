// An honest window's frames per second on the shared painter alone, and beside another session
// that floods the painter, in one run. Target: beside the flood at least 0.5x alone: one
// session's backlog holds no other session's frames for longer than its own turn.
//
// Both sessions run in this process on one painter thread with the real run-length decoder; the
// backend only counts swaps (no viewer). The honest session is a 300x300 gears window in 4
// run-length stripes and a frame end per frame, queued by its own thread the way a session's
// TCP loop queues them (it blocks when its window has more than the block threshold of frames
// waiting, as TCP would push back on its sender), paced at 500 frames/s (an application's own
// rate) and as fast as the painter takes its frames. The flooding session queues valid
// run-length stripes 16384 pixels wide with a frame end after every 4, keeping 32 MiB of them
// queued: stripes of 4096 rows (1 MiB each, 256 MiB decoded), and of 256 rows. A stripe of
// more than a band's pixels is painted a band of rows per turn, so the honest window waits for
// at most one band each time the painter turns to the flood. Printed, never asserted.
//
// Usage: painter_fairness_bench [seconds per phase, default 2]
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "jrt/libjrt/codecs.h"
#include "jrt/libjrt/rle.h"
#include "patch/tests/test_frames.h"
#include "receiver/engine/backend.h"
#include "receiver/engine/painter.h"
#include "receiver/engine/window.h"

namespace {

constexpr int kHonestW = 300, kHonestH = 300, kHonestStripes = 4;
constexpr int kHeavyW = 16384, kHeavyStripesPerFrame = 4;
constexpr int64_t kHeavyBacklog = 32ll << 20;  // payload bytes the flood keeps queued
constexpr double kPacedRate = 500;
constexpr double kTarget = 0.5;
constexpr uint32_t kHonestWindow = 0x100, kHeavyWindow = 0x200;

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> g_honest_swaps{0};

void count_init(wndw* w) {
  w->localWindow = w->appWindow;
  w->initialised = 1;
}
int count_configure(wndw*) { return 1; }
void count_nothing(wndw*) {}
std::atomic<int64_t> g_heavy_pixels{0};

int count_paint(wndw* w, int32_t, int32_t, int32_t width, int32_t height, int32_t, void*,
                jrt_free_fn, const tile_geometry*) {
  if (w->appWindow == kHeavyWindow) g_heavy_pixels.fetch_add(int64_t(width) * height);
  return 1;  // not kept: the painter releases the pixels, as a backend does once it has drawn them
}
void count_swap(wndw* w) {
  if (w->appWindow == kHonestWindow) g_honest_swaps.fetch_add(1);
}

const window_backend kCountingBackend = {count_init,    count_configure, count_nothing,
                                         count_nothing, count_paint,     count_swap,
                                         count_nothing, nullptr,         nullptr};

struct payload {
  std::vector<uint8_t> bytes;
  int32_t w = 0, h = 0, y = 0;
};

payload compressed(const uint8_t* pixels, int32_t w, int32_t h, int32_t y) {
  void* out = nullptr;
  jrt_free_fn out_free = nullptr;
  int size = 0, word = 0;
  payload p;
  if (!rle_compress(pixels, 4, w, h, &out, &out_free, &size, &word, nullptr)) return p;
  p.bytes.assign(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + size);
  out_free(out);
  p.w = w;
  p.h = h;
  p.y = y;
  return p;
}

void* copy_of(const payload& p) {
  void* b = std::malloc(p.bytes.size());
  if (b) std::memcpy(b, p.bytes.data(), p.bytes.size());
  return b;
}

void queue_stripe(Jrt_painter& painter, wndw* w, int32_t frame, const payload& p) {
  painter.pixels_packet(w, frame, 1, 0, p.y, p.w, p.h, copy_of(p), int32_t(p.bytes.size()), 0,
                        std::free);
}

struct session {
  std::unique_ptr<window_table> table;
  wndw* w = nullptr;
  session(Jrt_painter& painter, uint32_t id) : table(window_table_create()) {
    table->painter = &painter;
    w = find_window(table.get(), id, 1);
  }
};

// The honest window's swaps per second over `seconds`, paced at `rate` frames/s (0: unpaced),
// beside the flood when `flood` is set.
double honest_rate(Jrt_painter& painter, const std::vector<payload>& honest,
                   const payload& heavy, double rate, bool flood, double seconds) {
  session h(painter, kHonestWindow), f(painter, kHeavyWindow);
  std::atomic<bool> stop{false};
  std::thread flooder;
  if (flood) {
    flooder = std::thread([&] {
      int32_t frame = 1, stripes = 0;
      while (!stop.load()) {
        if (f.table->queued_bytes.load() >= kHeavyBacklog) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        queue_stripe(painter, f.w, frame, heavy);
        if (++stripes == kHeavyStripesPerFrame) {
          painter.frame_end_packet(f.w, frame, stripes, 0, 0, kHeavyW, heavy.h, 0);
          ++frame;
          stripes = 0;
        }
      }
    });
    // The flood is under way before the honest window is measured.
    while (f.table->queued_bytes.load() < int64_t(heavy.bytes.size())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  const int64_t swaps_before = g_honest_swaps.load();
  int32_t frame = 1;
  for (auto next = start; Clock::now() < end; ++frame) {
    if (rate > 0) {
      next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / rate));
      std::this_thread::sleep_until(next);
    }
    for (const payload& p : honest) queue_stripe(painter, h.w, frame, p);
    painter.frame_end_packet(h.w, frame, kHonestStripes, 0, 0, kHonestW, kHonestH, 0);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double fps = double(g_honest_swaps.load() - swaps_before) / elapsed;
  stop = true;
  if (flooder.joinable()) flooder.join();
  h.table->painter = f.table->painter = nullptr;
  painter.drop_session(h.table.get());
  painter.drop_session(f.table.get());
  return fps;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (!(seconds > 0)) {
    std::fprintf(stderr, "usage: painter_fairness_bench [seconds per phase]\n");
    return 2;
  }
  jrt_codecs.CompressPatch = rle_compress;
  jrt_codecs.DecompressPatch = rle_decompress;
  receiver_set_window_backend(&kCountingBackend);

  const std::vector<uint8_t> gears = test_frames::gears_frame(kHonestW, kHonestH);
  std::vector<payload> honest;
  const int rows = kHonestH / kHonestStripes;
  for (int s = 0; s < kHonestStripes; ++s) {
    honest.push_back(compressed(gears.data() + size_t(s) * rows * kHonestW * 4, kHonestW, rows,
                                s * rows));
  }
  if (honest.back().bytes.empty()) {
    std::fprintf(stderr, "painter_fairness_bench: the run-length encoder fails\n");
    return 1;
  }

  painter_settings settings;  // the defaults: blocking above 30 frames, skipping on
  Jrt_painter painter(settings, 1);
  bench_report::line(
      "painter fairness: honest %dx%d gears window in %d run-length stripes beside a flood of "
      "run-length stripes (%lld MiB kept queued); %.1f s per phase",
      kHonestW, kHonestH, kHonestStripes, static_cast<long long>(kHeavyBacklog >> 20), seconds);
  bool met = true;
  for (int heavy_rows : {4096, 256}) {
    const std::vector<uint8_t> flat(size_t(kHeavyW) * size_t(heavy_rows) * 4, 0x40);
    const payload heavy = compressed(flat.data(), kHeavyW, heavy_rows, 0);
    if (heavy.bytes.empty()) {
      std::fprintf(stderr, "painter_fairness_bench: the run-length encoder fails\n");
      return 1;
    }
    bench_report::line("flood of %dx%d stripes, %zu KiB each:", kHeavyW, heavy_rows,
                       heavy.bytes.size() >> 10);
    for (double rate : {kPacedRate, 0.0}) {
      const int64_t heavy_before = g_heavy_pixels.load();
      const double alone = honest_rate(painter, honest, heavy, rate, false, seconds);
      const double beside = honest_rate(painter, honest, heavy, rate, true, seconds);
      const double ratio = alone > 0 ? beside / alone : 0;
      met = met && ratio >= kTarget;
      char pace[48];
      if (rate > 0) {
        std::snprintf(pace, sizeof pace, "paced at %.0f frames/s", rate);
      } else {
        std::snprintf(pace, sizeof pace, "unpaced");
      }
      bench_report::versus(std::string("honest ") + pace + " beside the flood", beside, "alone",
                           alone, "frames/s");
      bench_report::line(
          "honest %s: target >= %.1fx alone; flood stripes painted %.1f", pace, kTarget,
          double(g_heavy_pixels.load() - heavy_before) / (double(kHeavyW) * heavy_rows));
    }
  }
  if (painter.decode_failures() > 0) {
    bench_report::line("stripes that failed to decode: %lld",
                       static_cast<long long>(painter.decode_failures()));
  }
  bench_report::line("%s", met ? "target met" : "target NOT met");
  return 0;
}
