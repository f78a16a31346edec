// One frame sender and one receiver session over loopback TCP: 1920x1080 frames, glxgears-like
// (a dark background, three shaded gears) and dense (desktop-like runs, edges and noise) content,
// with the patch codec and, on dense content, the run-length codec. Figures: frames per second
// delivered and painted, CPU per frame on each side, latency from the capture call to the swap
// (median, 99th percentile). Floors measured first in the same run: the receiver's bare
// decode-and-copy of the same payloads, and the same with each payload read from a loopback
// socket first (receiver CPU is set beside both), and the whole chain's compress + decompress +
// copy (the frame rate is set beside it).
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "jrt/libjrt/rle.h"
#include "patch/zyk_patch.h"
#include "receiver/engine/backend.h"
#include "receiver/engine/diag.h"
#include "tests/integration/receiver/loopback_harness.h"
#include "tests/support/eventually.h"
#include "tests/support/test_receiver.h"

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

enum class content { gears, dense };
const char* content_name(content c) { return c == content::gears ? "glxgears-like" : "dense"; }

// glxgears-like: three gears turned by `turn`, flat-shaded by angle, on a near-black background.
uint32_t gear_pixel(int x, int y, double turn) {
  struct gear {
    double cx, cy, radius, teeth, speed;
    uint32_t rgb;
  };
  static const gear kGears[] = {{700, 600, 260, 20, 1.0, 0xC01010},
                                {1180, 620, 150, 10, -2.0, 0x10C010},
                                {760, 230, 150, 10, -2.0, 0x1010C0}};
  for (const gear& g : kGears) {
    const double dx = x - g.cx, dy = y - g.cy;
    const double r = std::sqrt(dx * dx + dy * dy);
    if (r > g.radius * 1.12 || r < g.radius * 0.2) continue;
    const double a = std::atan2(dy, dx) + turn * g.speed;
    const bool tooth = std::cos(a * g.teeth) > 0;
    if (r > g.radius && !tooth) continue;
    const double shade = 0.55 + 0.45 * std::cos(a * g.teeth * 0.5);
    const auto ch = [&](int shift) { return uint32_t(((g.rgb >> shift) & 0xFF) * shade) << shift; };
    return 0xFF000000u | ch(16) | ch(8) | ch(0);
  }
  return 0xFF000000u | 0x000408;
}

// A frame laid out as the harness lays out captured frames: stripes bottom first, rows bottom-up.
receiver_loopback::frame_pixels gears_frame(const client_rect& rect, int stripes, double turn) {
  receiver_loopback::frame_pixels f;
  const int rows_each = (rect.h + stripes - 1) / stripes;
  for (int done = 0; done < rect.h;) {
    const int rows = std::min(rows_each, rect.h - done);
    std::vector<uint8_t> px(size_t(rect.w) * size_t(rows) * 4);
    for (int r = 0; r < rows; ++r) {
      const int screen_row = rect.y + rect.h - done - 1 - r;
      for (int c = 0; c < rect.w; ++c) {
        const uint32_t v = gear_pixel(c, screen_row, turn);
        std::memcpy(&px[(size_t(r) * size_t(rect.w) + size_t(c)) * 4], &v, 4);
      }
    }
    f.top_rows.push_back(rect.y + rect.h - done - rows);
    f.stripes.push_back(std::move(px));
    done += rows;
  }
  return f;
}

struct frames {
  client_rect rect{0, 0, kWidth, kHeight};
  std::vector<receiver_loopback::frame_pixels> distinct;
  frames(content kind, bool alpha) {
    for (int i = 0; i < kDistinctFrames; ++i) {
      distinct.push_back(kind == content::gears
                             ? gears_frame(rect, kStripes, 0.05 * i)
                             : receiver_loopback::make_frame(rect, kStripes, uint32_t(i + 1), alpha));
    }
  }
};

// The painter's share of the work at its least: the canvas copy of one decoded stripe, to the
// rows it covers (as the backend copies it: a copy that kept landing on the same rows would find
// them in the cache).
void copy_to_canvas(const uint8_t* src, int top_row, int rows) {
  for (int k = 0; k < rows; ++k) {
    std::memcpy(&g_canvas.image[size_t(top_row + k) * kWidth * 4],
                src + size_t(rows - 1 - k) * kWidth * 4, size_t(kWidth) * 4);
  }
}

// One stripe of kWidth-pixel rows through the codec; the caller frees out with out_free.
struct coded_stripe {
  void* out = nullptr;
  jrt_free_fn out_free = nullptr;
  int size = 0;
  int word = 0;
  int rows = 0;
};

coded_stripe compress_stripe(CompressPatch_fn compress, const std::vector<uint8_t>& stripe) {
  coded_stripe cs;
  cs.rows = int(stripe.size() / 4 / kWidth);
  codec_params params{};
  compress(stripe.data(), 4, kWidth, cs.rows, &cs.out, &cs.out_free, &cs.size, &cs.word, &params);
  return cs;
}

// The receiver's floor: decode and copy every stripe of the frames (compressed beforehand) into one
// reused buffer, on one thread. CPU milliseconds per frame; payload_mib: compressed MiB per frame.
// from_socket: each payload is first read from a loopback TCP connection (written by another
// thread, not counted) into one reused buffer, as any receiver must.
double floor_ms_per_frame(codec c, const frames& f, double* payload_mib, bool from_socket) {
  const CompressPatch_fn compress = c == codec::patch ? CompressPatch : rle_compress;
  const DecompressPatch_fn decompress = c == codec::patch ? DecompressPatch : rle_decompress;
  struct payload {
    std::vector<uint8_t> bytes;
    int top_row, rows, word;
  };
  std::vector<std::vector<payload>> coded;
  for (const auto& frame : f.distinct) {
    coded.emplace_back();
    for (size_t i = 0; i < frame.stripes.size(); ++i) {
      const coded_stripe cs = compress_stripe(compress, frame.stripes[i]);
      const auto* b = static_cast<const uint8_t*>(cs.out);
      coded.back().push_back(
          {std::vector<uint8_t>(b, b + cs.size), frame.top_rows[i], cs.rows, cs.word});
      cs.out_free(cs.out);
    }
  }
  size_t coded_bytes = 0, largest = 0;
  for (const auto& frame : coded) {
    for (const payload& p : frame) {
      coded_bytes += p.bytes.size();
      largest = std::max(largest, p.bytes.size());
    }
  }
  *payload_mib = double(coded_bytes) / (1 << 20) / double(coded.size());
  jrt_test::socket_pair link;
  std::thread writer;
  if (from_socket) {
    link = jrt_test::loopback_pair();
    if (link.sender < 0) return -1;
    writer = std::thread([&] {
      for (int n = 0; n < kFrames; ++n) {
        for (const payload& p : coded[size_t(n % kDistinctFrames)]) {
          const ssize_t sent = send(link.sender, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL);
          if (sent != ssize_t(p.bytes.size())) return;
        }
      }
    });
  }
  std::vector<uint8_t> received(largest);
  std::vector<uint8_t> decoded(size_t(kWidth) * kHeight * 4);
  bool ok = true;
  const double started = receiver_loopback::this_thread_cpu();
  for (int n = 0; n < kFrames && ok; ++n) {
    for (const payload& p : coded[size_t(n % kDistinctFrames)]) {
      const uint8_t* bytes = p.bytes.data();
      if (from_socket) {
        const ssize_t got = recv(link.receiver, received.data(), p.bytes.size(), MSG_WAITALL);
        ok = got == ssize_t(p.bytes.size());
        bytes = received.data();
      }
      if (!ok || !decompress(bytes, 4, kWidth, 0, 0, kWidth, p.rows, int(p.bytes.size()),
                             decoded.data(), p.word)) {
        ok = false;  // the floor is meaningless without its decode
        break;
      }
      copy_to_canvas(decoded.data(), p.top_row, p.rows);
    }
  }
  const double ms = (receiver_loopback::this_thread_cpu() - started) * 1000 / kFrames;
  if (from_socket) {
    shutdown(link.receiver, SHUT_RDWR);
    writer.join();
    jrt_test::close_fd(link.sender);
    jrt_test::close_fd(link.receiver);
  }
  benchmark::DoNotOptimize(g_canvas.image.data());
  return ok ? ms : -1;
}

// The chain's floor: compress, decompress and copy every stripe of the frames, on one thread.
double anchor_ms_per_frame(codec c, const frames& f) {
  const CompressPatch_fn compress = c == codec::patch ? CompressPatch : rle_compress;
  const DecompressPatch_fn decompress = c == codec::patch ? DecompressPatch : rle_decompress;
  std::vector<uint8_t> decoded(size_t(kWidth) * kHeight * 4);
  const auto started = clock_type::now();
  for (int n = 0; n < kFrames; ++n) {
    const auto& frame = f.distinct[size_t(n % kDistinctFrames)];
    for (const auto& stripe : frame.stripes) {
      const coded_stripe cs = compress_stripe(compress, stripe);
      decompress(cs.out, 4, kWidth, 0, 0, kWidth, cs.rows, cs.size, decoded.data(), cs.word);
      cs.out_free(cs.out);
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
  const content kind = state.range(1) == 0 ? content::gears : content::dense;
  const frames f(kind, c == codec::patch);
  const double anchor = anchor_ms_per_frame(c, f);
  double payload_mib = 0;
  const double floor = floor_ms_per_frame(c, f, &payload_mib, false);
  const double read_floor = floor_ms_per_frame(c, f, &payload_mib, true);
  receiver_set_window_backend(&kCanvas);
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> hold(g_canvas.lock);
      g_canvas.captured.clear();
      g_canvas.latency_ms.clear();
    }
    g_canvas.swaps = 0;
    g_canvas.painter_cpu = 0;  // each harness starts a painter thread of its own
    receiver_loopback::harness h(c);
    h.snapshot().pacing_ms = 0;  // as fast as the two ends go (non-interactive mode paces)
    if (!h.add_session()) {
      state.SkipWithError("no session");
      break;
    }
    const int64_t tcp_bytes0 = receiver_traffic_counters().tcp_bytes.load();
    const double capture_cpu0 = receiver_loopback::this_thread_cpu();
    const double sender_cpu0 = h.sender_writers_cpu();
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
    zyk::test::eventually([&] { return g_canvas.swaps.load() >= kFrames; }, 60000);
    const double seconds = std::chrono::duration<double>(clock_type::now() - started).count();
    const double sender_cpu = receiver_loopback::this_thread_cpu() - capture_cpu0 +
                              h.sender_writers_cpu() - sender_cpu0;
    const double reader_cpu = h.receiver_session_cpu(0) - session_cpu0;
    const double receiver_cpu = reader_cpu + g_canvas.painter_cpu.load() - painter_cpu0;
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
    state.counters["receiver_floor_ms_per_frame"] = floor;
    // The session thread's share is mostly the kernel's copy of the payload out of the socket,
    // which the floor leaves out; the painter's share is what the floor stands for.
    state.counters["receiver_reader_cpu_ms_per_frame"] = reader_cpu * 1000 / kFrames;
    state.counters["receiver_painter_cpu_vs_floor"] =
        (receiver_cpu - reader_cpu) * 1000 / kFrames / floor;
    state.counters["payload_mib_per_frame"] = payload_mib;
    state.counters["received_mib_per_frame"] =
        double(receiver_traffic_counters().tcp_bytes.load() - tcp_bytes0) / (1 << 20) / kFrames;
    state.counters["receiver_cpu_vs_floor"] = receiver_cpu * 1000 / kFrames / floor;
    // The same floor with every payload read from a loopback socket first.
    state.counters["receiver_read_floor_ms_per_frame"] = read_floor;
    state.counters["receiver_cpu_vs_read_floor"] = receiver_cpu * 1000 / kFrames / read_floor;
  }
  receiver_set_window_backend(nullptr);
  state.SetLabel(std::string(receiver_loopback::codec_name(c)) + " " + content_name(kind) +
                 " 1920x1080, " +
                 std::to_string(kStripes) + " stripes, " + std::to_string(kFrames) + " frames");
}

// {codec (0 patch, 1 run-length), content (0 glxgears-like, 1 dense)}
BENCHMARK(BM_ReceiverLoopback)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
