// Memory of a viewing process under a hostile sender that holds the key: a fixture sender of its
// own (single sign-on, key check, frame transport) makes the viewer hold what it can, and the
// viewer's resident memory (VmRSS) and peak (VmHWM, from /proc) are printed once a second.
//
//   session_mem_bench --viewer PATH [--host-library PATH] [--attack windows|stripes|parked]
//                     [--seconds N]
//
// --viewer is hbq_viewer, or hbq_host with --host-library naming libhbq_receiver.so (the host
// registers the honest window only). Attacks:
//   windows  64 windows of 16384x16384 announced: geometry and an empty frame end each (6 KB)
//   stripes  2,500 run-length stripes of 16384x4096 (1 MiB each on the wire) of one window,
//            without a frame end
//   parked   six windows the viewer has not registered, two frames of 8192x4096 each
// Before and after the attack one honest 64x8 frame is sent; the last line says whether the
// session and the process are still there.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "jrt/libjrt/wire.h"
#include "receiver/tests/plugin_fake_sender.h"

namespace {

struct options {
  std::string viewer;
  std::string host_library;
  std::string attack = "windows";
  int seconds = 18;
};

bool parse(int argc, char** argv, options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--viewer") {
      o->viewer = v;
    } else if (a == "--host-library") {
      o->host_library = v;
    } else if (a == "--attack") {
      o->attack = v;
    } else if (a == "--seconds") {
      o->seconds = std::atoi(v);
    } else {
      return false;
    }
  }
  return !o->viewer.empty() && o->seconds > 0 &&
         (o->attack == "windows" || o->attack == "stripes" || o->attack == "parked");
}

// VmRSS and VmHWM of pid in MiB; false once the process is gone.
bool memory_of(pid_t pid, long* rss, long* hwm) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return false;
  std::string line;
  *rss = *hwm = -1;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) *rss = std::atol(line.c_str() + 6) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) *hwm = std::atol(line.c_str() + 6) / 1024;
  }
  return *rss >= 0;
}

void add(std::vector<uint8_t>* out, const jrt_msg_hdr& h, const void* payload = nullptr) {
  const auto head = jrt_encoded(h);
  out->insert(out->end(), head.begin(), head.end());
  const auto* p = static_cast<const uint8_t*>(payload);
  if (p) out->insert(out->end(), p, p + h.length);
}

jrt_msg_hdr msg(int32_t type, uint32_t window, int32_t frame, int32_t w, int32_t h) {
  jrt_msg_hdr m;
  m.type = type;
  m.window = int32_t(window);
  m.frame = frame;
  m.w = w;
  m.h = h;
  return m;
}

constexpr uint32_t kHonest = 0x1001;

// One raw frame of the honest window.
std::vector<uint8_t> honest_frame(int32_t frame) {
  std::vector<uint8_t> bytes;
  const std::vector<uint32_t> px = plugin_test::stripe(64, 8, uint32_t(frame));
  jrt_msg_hdr pixels = msg(JRT_PIXELS, kHonest, frame, 64, 8);
  pixels.length = int32_t(px.size() * 4);
  add(&bytes, pixels, px.data());
  jrt_msg_hdr end = msg(JRT_FRAME_END, kHonest, frame, 64, 8);
  end.count = 1;
  add(&bytes, end);
  return bytes;
}

// Runs of 256 pixels of one colour cover a row of 16384 in 64 runs (the built-in run-length
// codec: three colour bytes and the run length less one).
std::vector<uint8_t> run_length_stripe(int32_t w, int32_t h) {
  std::vector<uint8_t> runs;
  runs.reserve(size_t(w / 256) * size_t(h) * 4);
  for (int32_t r = 0; r < h; ++r) {
    for (int32_t c = 0; c < w / 256; ++c) {
      runs.insert(runs.end(), {uint8_t(r), uint8_t(c), 0x80, 255});
    }
  }
  return runs;
}

void attack(const options& o, plugin_test::fake_sender& sender) {
  std::vector<uint8_t> bytes;
  if (o.attack == "windows") {
    for (uint32_t i = 0; i < 64; ++i) {
      jrt_msg_hdr geometry = msg(JRT_WINDOW_GEOMETRY, 0x2000 + i, 1, 16384, 16384);
      add(&bytes, geometry);
      add(&bytes, msg(JRT_FRAME_END, 0x2000 + i, 1, 16384, 16384));
    }
    sender.send_bytes(bytes);
    std::printf("sent %zu bytes: 64 windows of 16384x16384\n", bytes.size());
  } else if (o.attack == "stripes") {
    const std::vector<uint8_t> runs = run_length_stripe(16384, 4096);
    for (int i = 0; i < 2500; ++i) {
      bytes.clear();
      jrt_msg_hdr pixels = msg(JRT_PIXELS_COMPRESSED, 0x3000, 1, 16384, 4096);
      pixels.length = int32_t(runs.size());
      pixels.codec_param = 1;
      add(&bytes, pixels, runs.data());
      if (!sender.send_bytes(bytes)) break;
    }
    std::printf("sent 2500 run-length stripes of 16384x4096 (%zu bytes each)\n", runs.size());
  } else {
    const std::vector<uint8_t> runs = run_length_stripe(8192, 4096);
    for (int f = 1; f <= 2; ++f) {
      for (uint32_t i = 0; i < 6; ++i) {
        bytes.clear();
        add(&bytes, msg(JRT_WINDOW_GEOMETRY, 0x4000 + i, f, 8192, 8192));
        jrt_msg_hdr pixels = msg(JRT_PIXELS_COMPRESSED, 0x4000 + i, f, 8192, 4096);
        pixels.length = int32_t(runs.size());
        pixels.codec_param = 1;
        add(&bytes, pixels, runs.data());
        jrt_msg_hdr end = msg(JRT_FRAME_END, 0x4000 + i, f, 8192, 4096);
        end.count = 1;
        add(&bytes, end);
        sender.send_bytes(bytes);
      }
    }
    std::printf("sent two frames of 8192x4096 to each of six unregistered windows\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse(argc, argv, &o)) {
    std::fputs("usage: session_mem_bench --viewer PATH [--host-library PATH] "
               "[--attack windows|stripes|parked] [--seconds N]\n",
               stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  plugin_test::fake_sender sender("confmem", "keymem");
  const std::string text = sender.text();
  const bool host = !o.host_library.empty();
  std::string windows_file;
  if (host) {
    windows_file = "/tmp/session_mem_bench." + std::to_string(getpid()) + ".windows";
    std::ofstream(windows_file) << "0x" << std::hex << kHonest << " " << text << "\n";
  }
  const std::string seconds = std::to_string(o.seconds + 30);
  const pid_t viewer = fork();
  if (viewer == 0) {
    setenv("HBQ_USE_RLE", "1", 1);
    const char* log = "/tmp/session_mem_bench.viewer.log";
    freopen(log, "w", stderr);
    freopen("/dev/null", "w", stdout);
    if (host) {
      execl(o.viewer.c_str(), o.viewer.c_str(), "--windows-file", windows_file.c_str(),
            "--library", o.host_library.c_str(), "--seconds", seconds.c_str(), "--out",
            "/tmp/session_mem_bench.ppm", static_cast<char*>(nullptr));
    } else {
      execl(o.viewer.c_str(), o.viewer.c_str(), "--sso", text.c_str(), "--seconds",
            seconds.c_str(), "--out", "/tmp/session_mem_bench.ppm", static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  if (!sender.wait_sessions(1)) {
    std::fputs("session_mem_bench: the viewer did not join\n", stderr);
    kill(viewer, SIGKILL);
    waitpid(viewer, nullptr, 0);
    return 1;
  }
  sender.send_bytes(honest_frame(1));
  long rss = 0, hwm = 0;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  memory_of(viewer, &rss, &hwm);
  bench_report::line("%s, attack %s: before it VmRSS %ld MiB, VmHWM %ld MiB", o.viewer.c_str(),
                     o.attack.c_str(), rss, hwm);
  std::thread attacker([&] { attack(o, sender); });
  std::printf("%6s %10s %10s\n", "t[s]", "VmRSS[MiB]", "VmHWM[MiB]");
  bool alive = true;
  for (int t = 1; t <= o.seconds && alive; ++t) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    alive = memory_of(viewer, &rss, &hwm) && waitpid(viewer, nullptr, WNOHANG) == 0;
    if (alive) std::printf("%6d %10ld %10ld\n", t, rss, hwm);
  }
  attacker.join();
  sender.send_bytes(honest_frame(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const bool session = !sender.closed_by_viewer();
  bench_report::figure("peak VmHWM", double(hwm), "MiB", 0);
  bench_report::line("process %s, session %s", alive ? "alive" : "gone",
                     session ? "open" : "ended");
  kill(viewer, SIGTERM);
  waitpid(viewer, nullptr, 0);
  if (host) unlink(windows_file.c_str());
  return 0;
}
