// Painter fairness: an honest window's frames per second on the shared painter alone, while one
// heavy session sends, and over the time after it went quiet, in one run; one phase per kind of
// heavy session. Target (unpaced honest window): at least 0.5x alone during and after each heavy
// session, and a secondary stream's frames at least 0.5x alone too.
//
// All sessions run in this process on one painter thread with the real decoders; the backend
// only counts swaps (no viewer). The honest session is shaped like glxgears through the
// interceptor with the default settings: a 300x300 window whose frame is cut as the capture cuts
// it (4 stripes asked, rows rounded down to the 8-row MCU of 4:2:2 sampling: 72, 72, 72, 72 and
// 12 rows), each frame its stripes, a frame end and an acknowledgement request, and its sender
// holds main-stream data back while more than 2 acknowledgements are unanswered, as the sender
// loop does; acknowledgements come back over a socket pair, from the painter. Unpaced it draws as
// fast as the painter answers; paced at --rate frames/s, an application's own rate. The
// secondary-stream session is the same window on stream 1 (a viewer without UDP beside a sender
// with UDP active): its stripes are sent only while no acknowledgement is outstanding.
//
// Heavy sessions (a key-holding peer that sends valid stripes and never asks for
// acknowledgements), one frame per stripe:
//   a: run-length stripes of 16384x4096 (1 MiB each, 256 MiB decoded): 2 a second (about 31 MB
//      in 15 s), then unpaced (a backlog as deep as the painter lets its producer queue);
//   b: patch-codec stripes of 16384x4096, the largest stripe decoded within the session's bound,
//      unpaced;
//   c: the unpaced run-length backlog of a beside the honest window and a secondary-stream
//      session.
// The patch codec is process-wide: the honest session uses run-length in a and c, the patch
// codec (the default sender's) in b. Printed, never asserted.
//
// Usage: painter_fairness_bench [--seconds S] [--after A] [--alone L] [--rate R] [--busy N]
//                               [--only abc] [--pace unpaced|paced|both]
//   S: the heavy session sends for S s (15); A: measured A s after it stopped (20); L: the honest
//   window alone for L s first (5); R: paced honest rate (300 frames/s); N: busy processes
//   spinning beside the run (0); --only: the phases to run; --pace: honest pacings to run.
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "jrt/libjrt/codecs.h"
#include "jrt/libjrt/rle.h"
#include "jrt/libjrt/wire.h"
#include "patch/tests/test_frames.h"
#include "patch/zyk_patch.h"
#include "receiver/engine/backend.h"
#include "receiver/engine/painter.h"
#include "receiver/engine/session_link.h"
#include "receiver/engine/window.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kGearsSide = 300;  // glxgears' default window
constexpr int kAskedStripes = 4, kMcuRows = 8;
constexpr int kAckWindow = 2;
constexpr int kHeavyW = 16384, kHeavyH = 4096;
constexpr double kHeavyPacedRate = 2;
constexpr double kTarget = 0.5;
constexpr double kWarmUp = 0.5;  // seconds a session runs before it is measured
constexpr uint32_t kHonestWindow = 0x100, kHeavyWindow = 0x200, kSecondaryWindow = 0x300;

enum counter { kHonest, kHeavy, kSecondary, kCounters };
std::atomic<int64_t> g_swaps[kCounters];

int counter_of(uint32_t window) {
  return window == kHonestWindow ? kHonest : window == kHeavyWindow ? kHeavy : kSecondary;
}

void count_init(wndw* w) {
  w->localWindow = w->appWindow;
  w->initialised = 1;
}
int count_configure(wndw*) { return 1; }
void count_nothing(wndw*) {}
int count_paint(wndw*, int32_t, int32_t, int32_t, int32_t, int32_t, void*, jrt_free_fn,
                const tile_geometry*) {
  return 1;  // not kept: the painter releases the pixels, as a backend does once it has drawn them
}
void count_swap(wndw* w) { g_swaps[counter_of(w->appWindow)].fetch_add(1); }

const window_backend kCountingBackend = {count_init,    count_configure, count_nothing,
                                         count_nothing, count_paint,     count_swap,
                                         count_nothing, nullptr,         nullptr};

enum class codec { run_length, patch };

void use_codec(codec c) {
  jrt_codecs.CompressPatch = c == codec::patch ? CompressPatch : rle_compress;
  jrt_codecs.DecompressPatch = c == codec::patch ? DecompressPatch : rle_decompress;
}

struct payload {
  std::vector<uint8_t> bytes;
  int32_t w = 0, h = 0, y = 0, word = 0;
};

// Compressed with the current codec; empty when the encoder fails.
payload compressed(const uint8_t* pixels, int32_t w, int32_t h, int32_t y) {
  void* out = nullptr;
  jrt_free_fn out_free = nullptr;
  int size = 0, word = 0;
  payload p;
  if (!jrt_codecs.CompressPatch(pixels, 4, w, h, &out, &out_free, &size, &word, nullptr)) {
    return p;
  }
  p.bytes.assign(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + size);
  out_free(out);
  p.w = w;
  p.h = h;
  p.y = y;
  p.word = word;
  return p;
}

// The capture's stripe rows for a window `height` rows high.
std::vector<int32_t> stripe_rows(int32_t height) {
  int32_t rows = (height + kAskedStripes - 1) / kAskedStripes;
  if (rows > kMcuRows && rows % kMcuRows != 0) rows -= rows % kMcuRows;
  std::vector<int32_t> plan;
  for (int32_t done = 0; done < height; done += rows) plan.push_back(std::min(rows, height - done));
  return plan;
}

std::vector<payload> gears_stripes() {
  const std::vector<uint8_t> frame = test_frames::gears_frame(kGearsSide, kGearsSide);
  std::vector<payload> stripes;
  int32_t y = 0;
  for (int32_t rows : stripe_rows(kGearsSide)) {
    stripes.push_back(compressed(frame.data() + size_t(y) * kGearsSide * 4, kGearsSide, rows, y));
    if (stripes.back().bytes.empty()) return {};
    y += rows;
  }
  return stripes;
}

payload heavy_stripe() {
  const std::vector<uint8_t> flat(size_t(kHeavyW) * kHeavyH * 4, 0x40);
  return compressed(flat.data(), kHeavyW, kHeavyH, 0);
}

void queue_stripe(Jrt_painter& painter, wndw* w, int32_t frame, const payload& p, int stream) {
  void* copy = std::malloc(p.bytes.size());
  if (!copy) return;
  std::memcpy(copy, p.bytes.data(), p.bytes.size());
  painter.pixels_packet(w, frame, p.word, 0, p.y, p.w, p.h, copy, int32_t(p.bytes.size()), stream,
                        std::free);
}

struct session_table {
  std::unique_ptr<window_table> table;
  wndw* w = nullptr;
  session_table(Jrt_painter& painter, uint32_t id) : table(window_table_create()) {
    table->painter = &painter;
    w = find_window(table.get(), id, 1);
  }
  // The session's end: nothing more is queued, its packets are dropped.
  void drop(Jrt_painter& painter) {
    table->painter = nullptr;
    painter.drop_session(table.get());
  }
};

// An application's window through the interceptor: a frame of stripes, its frame end and an
// acknowledgement request per frame, held back by the acknowledgement window.
class honest_session {
 public:
  honest_session(Jrt_painter& painter, uint32_t id, int stream, const std::vector<payload>& stripes,
                 double rate)
      : m_painter(painter), m_session(painter, id), m_id(id), m_stream(stream), m_stripes(stripes),
        m_rate(rate) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds) != 0) {
      std::perror("painter_fairness_bench: socketpair");
      std::exit(1);
    }
    m_link = std::make_shared<session_link>(m_fds[0]);
    m_reader = std::thread([this] { read_acks(); });
    m_sender = std::thread([this] { send(); });
  }

  ~honest_session() {
    m_stop = true;
    m_changed.notify_all();
    m_sender.join();
    m_session.drop(m_painter);
    m_link->end();
    shutdown(m_fds[0], SHUT_RDWR);
    m_reader.join();
    close(m_fds[0]);
    close(m_fds[1]);
  }

  honest_session(const honest_session&) = delete;
  honest_session& operator=(const honest_session&) = delete;

 private:
  // Until no more than `most` acknowledgements are outstanding; false once stopped.
  bool wait_acks(int most) {
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait(hold, [&] { return m_stop.load() || m_outstanding <= most; });
    return !m_stop.load();
  }

  void ask_ack(int32_t frame) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      ++m_outstanding;
    }
    m_painter.ack_packet(m_session.w, frame, m_link, m_id);
  }

  void send_frame(int32_t frame) {
    for (const payload& p : m_stripes) queue_stripe(m_painter, m_session.w, frame, p, m_stream);
    m_painter.frame_end_packet(m_session.w, frame, int32_t(m_stripes.size()), 0, 0, kGearsSide,
                               kGearsSide, m_stream);
  }

  void send() {
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(m_rate > 0 ? 1 / m_rate : 0));
    auto next = Clock::now();
    for (int32_t frame = 1; !m_stop.load(); ++frame) {
      if (m_rate > 0) {
        // An application held back draws its next frame when let go, without catching up.
        next = std::max(next + period, Clock::now() - period);
        std::this_thread::sleep_until(next);
      }
      if (m_stream == 0) {
        if (!wait_acks(kAckWindow)) break;
        send_frame(frame);
        ask_ack(frame);
      } else {
        // The request goes out on the main queue; the secondary stream only once it is answered.
        ask_ack(frame);
        if (!wait_acks(0)) break;
        send_frame(frame);
      }
    }
  }

  void read_acks() {
    size_t bytes = 0;
    uint8_t buffer[4096];
    for (;;) {
      const ssize_t n = read(m_fds[1], buffer, sizeof buffer);
      if (n <= 0) return;
      bytes += size_t(n);
      std::lock_guard<std::mutex> hold(m_lock);
      for (; bytes >= ack_msg::wire_size; bytes -= ack_msg::wire_size) --m_outstanding;
      m_changed.notify_all();
    }
  }

  Jrt_painter& m_painter;
  session_table m_session;
  const uint32_t m_id;
  const int m_stream;
  const std::vector<payload>& m_stripes;
  const double m_rate;
  int m_fds[2] = {-1, -1};
  session_ref m_link;
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_outstanding = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_reader, m_sender;
};

// A key-holding peer sending one valid heavy stripe and a frame end per frame, `rate` frames a
// second (0: as fast as the painter lets it queue), never asking for acknowledgements.
class heavy_session {
 public:
  heavy_session(Jrt_painter& painter, const payload& stripe, double rate)
      : m_painter(painter), m_session(painter, kHeavyWindow), m_stripe(stripe), m_rate(rate) {
    m_sender = std::thread([this] { send(); });
  }
  void stop_sending() { m_stop = true; }
  int64_t frames_sent() const { return m_sent.load(); }
  ~heavy_session() {
    m_stop = true;
    m_sender.join();
    m_session.drop(m_painter);
  }
  heavy_session(const heavy_session&) = delete;
  heavy_session& operator=(const heavy_session&) = delete;

 private:
  void send() {
    const auto start = Clock::now();
    for (int32_t frame = 1; !m_stop.load(); ++frame) {
      if (m_rate > 0) {
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>((frame - 1) / m_rate)));
        if (m_stop.load()) break;
      }
      queue_stripe(m_painter, m_session.w, frame, m_stripe, 0);
      m_painter.frame_end_packet(m_session.w, frame, 1, 0, 0, m_stripe.w, m_stripe.h, 0);
      m_sent.fetch_add(1);
    }
  }

  Jrt_painter& m_painter;
  session_table m_session;
  const payload& m_stripe;
  const double m_rate;
  std::atomic<bool> m_stop{false};
  std::atomic<int64_t> m_sent{0};
  std::thread m_sender;
};

struct counts {
  int64_t n[kCounters];
};

counts now_counts() {
  counts c;
  for (int k = 0; k < kCounters; ++k) c.n[k] = g_swaps[k].load();
  return c;
}

// Swaps of each counter over a span, and its slowest and fastest second.
struct span {
  double seconds = 0;
  int64_t swaps[kCounters] = {};
  double slowest[kCounters], fastest[kCounters];
  span() {
    std::fill(std::begin(slowest), std::end(slowest), 1e18);
    std::fill(std::begin(fastest), std::end(fastest), 0.0);
  }
  double rate(int k) const { return seconds > 0 ? double(swaps[k]) / seconds : 0; }
};

span measure(double seconds) {
  span s;
  const auto start = Clock::now();
  counts before = now_counts();
  for (double done = 0; done < seconds;) {
    const double step = std::min(1.0, seconds - done);
    done += step;
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(done)));
    const counts after = now_counts();
    for (int k = 0; k < kCounters; ++k) {
      const int64_t n = after.n[k] - before.n[k];
      s.swaps[k] += n;
      if (step >= 0.5) {  // a short last step says little about a second
        s.slowest[k] = std::min(s.slowest[k], double(n) / step);
        s.fastest[k] = std::max(s.fastest[k], double(n) / step);
      }
    }
    before = after;
  }
  s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return s;
}

struct options {
  double seconds = 15, after = 20, alone = 5, rate = 300;
  int busy = 0;
  std::string only = "abc";
  bool unpaced = true, paced = true;
};

struct phase {
  char letter;
  const char* what;
  codec c;
  double heavy_rate;
  bool secondary;
};

std::string per_second(const span& s, int k) {
  char text[64];
  if (s.fastest[k] == 0 && s.slowest[k] > 1e17) return "-";
  std::snprintf(text, sizeof text, "%.0f-%.0f", s.slowest[k], s.fastest[k]);
  return text;
}

// One phase at one honest pacing; false when the unpaced target was missed.
bool run_phase(Jrt_painter& painter, const phase& ph, double honest_rate, const options& o,
               const std::vector<payload>& honest_stripes, const payload& heavy) {
  const std::string pace =
      honest_rate > 0 ? "paced at " + std::to_string(int(honest_rate)) + " frames/s" : "unpaced";
  bench_report::heading(std::string("phase ") + ph.letter + ": " + ph.what + "; honest " + pace);
  span alone, during, after;
  int64_t sent = 0, heavy_before_stop = 0;
  {
    honest_session honest(painter, kHonestWindow, 0, honest_stripes, honest_rate);
    std::unique_ptr<honest_session> secondary;
    if (ph.secondary) {
      secondary = std::make_unique<honest_session>(painter, kSecondaryWindow, JRT_STREAM_TU,
                                                   honest_stripes, honest_rate);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUp));
    alone = measure(o.alone);
    {
      const int64_t heavy_start = g_swaps[kHeavy].load();
      heavy_session flood(painter, heavy, ph.heavy_rate);
      during = measure(o.seconds);
      flood.stop_sending();
      sent = flood.frames_sent();
      heavy_before_stop = g_swaps[kHeavy].load() - heavy_start;
      after = measure(o.after);
    }
  }
  bench_report::versus("honest during the heavy session", during.rate(kHonest), "alone",
                       alone.rate(kHonest), "frames/s");
  bench_report::versus("honest over " + std::to_string(int(o.after)) + " s after it stopped",
                       after.rate(kHonest), "alone", alone.rate(kHonest), "frames/s");
  bench_report::line("honest per second: alone %s, during %s, after %s frames/s",
                     per_second(alone, kHonest).c_str(), per_second(during, kHonest).c_str(),
                     per_second(after, kHonest).c_str());
  const double alone_rate = alone.rate(kHonest);
  bool met = during.rate(kHonest) >= kTarget * alone_rate &&
             after.rate(kHonest) >= kTarget * alone_rate;
  if (ph.secondary) {
    const double s_alone = alone.rate(kSecondary);
    bench_report::versus("secondary stream during the heavy session", during.rate(kSecondary),
                         "alone", s_alone, "frames/s");
    bench_report::versus("secondary stream after it stopped", after.rate(kSecondary), "alone",
                         s_alone, "frames/s");
    bench_report::line("secondary per second: alone %s, during %s, after %s frames/s",
                       per_second(alone, kSecondary).c_str(),
                       per_second(during, kSecondary).c_str(),
                       per_second(after, kSecondary).c_str());
    met = met && during.rate(kSecondary) >= kTarget * s_alone &&
          after.rate(kSecondary) >= kTarget * s_alone;
  }
  bench_report::line("heavy frames: %lld sent in %.1f s, %lld ended by then (painted, or dropped at "
                     "the session's bound), %lld in the %.1f s after",
                     static_cast<long long>(sent), during.seconds,
                     static_cast<long long>(heavy_before_stop),
                     static_cast<long long>(during.swaps[kHeavy] + after.swaps[kHeavy] -
                                            heavy_before_stop),
                     after.seconds);
  if (honest_rate > 0) return true;
  bench_report::line("phase %c unpaced: target >= %.1fx alone during and after%s: %s", ph.letter,
                     kTarget, ph.secondary ? " (honest and secondary)" : "",
                     met ? "met" : "NOT met");
  return met;
}

bool parse(int argc, char** argv, options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--seconds") {
      o.seconds = std::atof(v);
    } else if (a == "--after") {
      o.after = std::atof(v);
    } else if (a == "--alone") {
      o.alone = std::atof(v);
    } else if (a == "--rate") {
      o.rate = std::atof(v);
    } else if (a == "--busy") {
      o.busy = std::atoi(v);
    } else if (a == "--only") {
      o.only = v;
    } else if (a == "--pace") {
      const std::string p = v;
      if (p != "unpaced" && p != "paced" && p != "both") return false;
      o.unpaced = p != "paced";
      o.paced = p != "unpaced";
    } else {
      return false;
    }
  }
  return o.seconds > 0 && o.after > 0 && o.alone > 0 && o.rate > 0 && o.busy >= 0;
}

// Processes that spin on a core each until the run ends (they end with it).
std::vector<pid_t> start_busy(int n) {
  std::vector<pid_t> pids;
  for (int k = 0; k < n; ++k) {
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      volatile uint64_t spin = 0;
      for (;;) spin = spin + 1;
    }
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

// The machine's load beside the figures: other work on it shares the cores too.
double load_average() {
  double load = 0;
  return getloadavg(&load, 1) == 1 ? load : -1;
}

void stop_busy(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) kill(pid, SIGKILL);
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: painter_fairness_bench [--seconds S] [--after A] [--alone L] [--rate R] "
                 "[--busy N] [--only abc] [--pace unpaced|paced|both]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a long run shows its phases as they end
  receiver_set_window_backend(&kCountingBackend);

  const phase phases[] = {
      {'a', "run-length stripes 16384x4096, 2 a second", codec::run_length, kHeavyPacedRate,
       false},
      {'a', "run-length stripes 16384x4096, unpaced backlog", codec::run_length, 0, false},
      {'b', "patch-codec stripes 16384x4096, unpaced backlog", codec::patch, 0, false},
      {'c', "run-length stripes 16384x4096, unpaced main-stream backlog, beside a "
            "secondary-stream session",
       codec::run_length, 0, true},
  };

  const double load_start = load_average();
  const std::vector<pid_t> busy = start_busy(o.busy);
  bench_report::line(
      "painter fairness: honest %dx%d window in %zu stripes, a frame end and an acknowledgement "
      "request per frame, at most %d unanswered; heavy session sends %.0f s, measured %.0f s "
      "after; alone %.0f s; beside %d busy processes on %ld cores",
      kGearsSide, kGearsSide, stripe_rows(kGearsSide).size(), kAckWindow + 1, o.seconds, o.after,
      o.alone, int(busy.size()), sysconf(_SC_NPROCESSORS_ONLN));

  bool met = true;
  {
    painter_settings settings;  // the defaults: blocking above 30 frames, skipping on
    Jrt_painter painter(settings, 1);
    for (const phase& ph : phases) {
      if (o.only.find(ph.letter) == std::string::npos) continue;
      use_codec(ph.c);
      const std::vector<payload> honest = gears_stripes();
      const payload heavy = heavy_stripe();
      if (honest.empty() || heavy.bytes.empty()) {
        std::fprintf(stderr, "painter_fairness_bench: the encoder fails\n");
        stop_busy(busy);
        return 1;
      }
      bench_report::line("phase %c: honest stripes %zu bytes a frame; heavy stripe %zu KiB",
                         ph.letter,
                         [&] {
                           size_t n = 0;
                           for (const payload& p : honest) n += p.bytes.size();
                           return n;
                         }(),
                         heavy.bytes.size() >> 10);
      if (o.unpaced) met = run_phase(painter, ph, 0, o, honest, heavy) && met;
      if (o.paced) run_phase(painter, ph, o.rate, o, honest, heavy);
    }
    if (painter.decode_failures() > 0) {
      bench_report::line("stripes that failed to decode: %lld",
                         static_cast<long long>(painter.decode_failures()));
    }
  }
  stop_busy(busy);
  bench_report::line("load average (1 min): %.1f at the start, %.1f at the end", load_start,
                     load_average());
  if (o.unpaced) bench_report::line("unpaced target: %s", met ? "met" : "NOT met");
  return 0;
}
