// Resident memory of the sending process while one viewer is stalled: it joins, then never reads
// or acknowledges again, while the application captures 1920x1080 frames (4 stripes, freshly
// allocated like a capture's read-back) at a steady rate. Prints the RSS, the stalled link's queue
// and whether it was retired, every 5 s.
//
//   sender_stall_bench [--latency 0|1] [--seconds N] [--fps N] [--stall-ms N]
//
// --stall-ms is the link's stall limit (30000 as in the product; a larger value shows the queue
// bound alone, without retirement).
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "bench/bench_capture.h"
#include "bench/bench_report.h"
#include "jrt/libjrt/rle.h"
#include "jrt/libjrt/sender/frame_sender.h"
#include "tests/support/test_receiver.h"

namespace {

constexpr int kW = 1920, kH = 1080, kStripes = 4;
constexpr uint32_t kWindow = 0x1234;

long rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

void* new_stripe(int rows, uint32_t seed) {
  const size_t n = size_t(kW) * size_t(rows);
  auto* p = static_cast<uint32_t*>(malloc(n * 4));
  for (size_t i = 0; i < n; ++i) p[i] = seed + uint32_t(i / 7);  // touches every page
  return p;
}

void capture(frame_sender& sender, uint32_t seed) {
  const settings_snapshot snapshot;  // interactive mode
  sender.admit_receivers();
  sender.announce_geometry(kWindow, kW, kH);
  const int rows = kH / kStripes;
  for (int s = 0; s < kStripes; ++s) {
    captured_stripe st = bench_stripe(kWindow, kW, kH, kStripes, s, snapshot);
    st.pixels = new_stripe(rows, seed + uint32_t(s));
    st.free_pixels = free;
    st.params.quality = snapshot.image_quality;
    sender.fan_out_stripe(st);
  }
  sender.send_frame_end(kWindow, client_rect{0, 0, kW, kH}, snapshot);
}

}  // namespace

int main(int argc, char** argv) {
  bool latency = true;
  int seconds = 60, fps = 30, stall_ms = 30000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--latency")) latency = atoi(argv[i + 1]) != 0;
    if (!strcmp(argv[i], "--seconds")) seconds = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--fps")) fps = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--stall-ms")) stall_ms = atoi(argv[i + 1]);
  }
  live_settings live;
  sender_options options;
  options.admission_pause_ms = 0;
  options.compress = rle_compress;
  options.limits.stall_ms = stall_ms;
  frame_sender sender(options, live);

  jrt_test::socket_pair pair = jrt_test::loopback_pair();
  std::thread bridge([&] { sender.bridge(pair.sender); });
  jrt_test::test_receiver viewer(pair.receiver);
  const uint32_t features = latency ? JRT_FEATURES_ALL : JRT_FEATURES_ALL & ~JRT_FEATURE_LATENCY;
  if (!viewer.join(features)) {
    fprintf(stderr, "the viewer could not join\n");
    return 1;
  }
  // From here on the viewer reads nothing and answers nothing.
  bench_report::heading(std::string("stalled viewer ") + (latency ? "with" : "without") +
                        " the latency feature, " + std::to_string(fps) + " fps of " +
                        std::to_string(kW) + "x" + std::to_string(kH) + ", stall limit " +
                        std::to_string(stall_ms) + " ms");
  printf("%6s %8s %10s %12s %8s %8s\n", "t[s]", "RSS[MiB]", "queued", "queued[MiB]", "dropped",
         "retired");
  const long start_rss = rss_mib();
  printf("%6d %8ld\n", 0, start_rss);
  std::shared_ptr<receiver_link> link;
  const auto start = std::chrono::steady_clock::now();
  const auto period = std::chrono::microseconds(1000000 / std::max(1, fps));
  auto next = start;
  long peak = start_rss;
  for (int frame = 0;; ++frame) {
    capture(sender, uint32_t(frame) * 4);
    if (!link && !sender.active_receivers()->empty()) link = sender.active_receivers()->at(0);
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
    peak = std::max(peak, rss_mib());
    if (frame % (5 * fps) == 5 * fps - 1 && link) {
      const auto load = link->queued();
      printf("%6lld %8ld %10zu %12.1f %8lld %8s\n", static_cast<long long>(elapsed.count() / 1000),
             rss_mib(), load.messages, double(load.bytes) / (1024 * 1024),
             static_cast<long long>(link->frames_dropped()), link->retired() ? "yes" : "no");
      fflush(stdout);
    }
    if (elapsed.count() >= seconds * 1000L) break;
    next += period;
    std::this_thread::sleep_until(next);
  }
  bench_report::versus("peak RSS", double(peak), "start", double(start_rss), "MiB", 0);
  shutdown(pair.receiver, SHUT_RDWR);
  bridge.join();
  return 0;
}
