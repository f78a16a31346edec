// Fan-out cost of the frame sender: CPU time of the sending process per 1920x1080 frame (patch
// codec, 4 stripes) with 1, 4, 16 and 32 receivers on loopback, beside its floor measured in the
// same run. The receivers run in a child process, so the figures are the sender's alone.
//
// Sender: the whole process (capture thread, the writers that serve every receiver's loop, the
// bridge threads that wait while their receiver is served), split into the capture thread, the
// writers and the rest by per-thread CPU clocks.
// Floor: one thread that compresses the frame's stripes once and writes the same messages to the
// same kind of receivers (handshake done, every acknowledgement read back) with one gathered write
// per receiver and frame: what no sender design avoids. Split: the same floor with each stripe
// written to every receiver as it would be ready, then the frame end with its acknowledgement
// request (5 writes per receiver and frame, as the sender does to keep a stripe's latency low).
// Target: the sender at most 1.5x its floor at 32 receivers.
//
// Each figure is the cheapest of 3 runs. Usage: sender_fanout_bench [seconds per run, default 1]
// [receivers: only this count, 0: all] [gears|dense: only this frame]
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_capture.h"
#include "bench/bench_report.h"
#include "jrt/libjrt/sender/frame_sender.h"
#include "patch/tests/test_frames.h"
#include "patch/zyk_patch.h"
#include "tests/support/test_receiver.h"

namespace {

constexpr int kW = 1920, kH = 1080, kStripes = 4;
constexpr uint32_t kWindow = 0x1234;
constexpr int kWarmFrames = 3;
constexpr int kRuns = 3;

double process_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](timeval t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Context switches of the whole process (every thread) so far.
double process_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_nvcsw + u.ru_nivcsw);
}

double clock_ms(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

const std::vector<uint8_t>& frame(int kind) {
  static const std::vector<uint8_t> gears = test_frames::gears_frame(kW, kH);
  static const std::vector<uint8_t> dense = test_frames::mixed_frame(kW, kH);
  return kind == 0 ? gears : dense;
}
const char* frame_name(int kind) { return kind == 0 ? "gears" : "dense"; }

const uint8_t* stripe_pixels(int kind, int s) {
  return frame(kind).data() + size_t(s) * size_t(kW) * (kH / kStripes) * 4;
}

// Stripe buffers filled once and handed back by the sender's release: the capture's read-back is
// not part of the fan-out's cost.
class stripe_pool {
 public:
  void fill(int kind) {
    const size_t bytes = size_t(kW) * (kH / kStripes) * 4;
    m_free.clear();
    m_buffers.clear();
    for (int s = 0; s < kStripes; ++s) {
      m_buffers.emplace_back(stripe_pixels(kind, s), stripe_pixels(kind, s) + bytes);
      m_free.push_back(m_buffers.back().data());
    }
  }
  void* take() {
    std::lock_guard<std::mutex> hold(m_lock);
    void* p = m_free.back();
    m_free.pop_back();
    return p;
  }
  static void release(void* p) {
    stripe_pool& pool = instance();
    std::lock_guard<std::mutex> hold(pool.m_lock);
    pool.m_free.push_back(p);
    pool.m_back.notify_all();
  }
  // Every stripe of the frame was sent to every receiver and released.
  void wait_all_back() {
    std::unique_lock<std::mutex> hold(m_lock);
    m_back.wait(hold, [&] { return m_free.size() == size_t(kStripes); });
  }
  static stripe_pool& instance() {
    static stripe_pool pool;
    return pool;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_back;
  std::vector<std::vector<uint8_t>> m_buffers;
  std::vector<void*> m_free;
};

// whole_frame: the stripes go on together, as from a mapped (asynchronous) read-back; else one by
// one, as each is read back synchronously.
void capture_frame(frame_sender& sender, bool whole_frame) {
  const settings_snapshot snapshot;
  sender.admit_receivers();
  sender.announce_geometry(kWindow, kW, kH);
  std::vector<captured_stripe> frame;
  for (int s = 0; s < kStripes; ++s) {
    captured_stripe st = bench_stripe(kWindow, kW, kH, kStripes, s, snapshot);
    st.pixels = stripe_pool::instance().take();
    st.free_pixels = stripe_pool::release;
    if (whole_frame) {
      frame.push_back(st);
    } else {
      sender.fan_out_stripe(st);
    }
  }
  if (whole_frame) {
    sender.fan_out_frame(frame, kWindow, client_rect{0, 0, kW, kH}, snapshot);
  } else {
    sender.send_frame_end(kWindow, client_rect{0, 0, kW, kH}, snapshot);
  }
}

// n loopback connections whose receiver ends are served by auto_receivers (one thread each) in a
// child process, which ends when every connection has ended.
struct receiver_farm {
  std::vector<int> sender_ends;
  pid_t child = -1;

  explicit receiver_farm(int n) {
    std::vector<int> receiver_ends;
    for (int i = 0; i < n; ++i) {
      const jrt_test::socket_pair p = jrt_test::loopback_pair();
      sender_ends.push_back(p.sender);
      receiver_ends.push_back(p.receiver);
    }
    child = fork();
    if (child == 0) {
      pthread_setname_np(pthread_self(), "rx");  // apart from the sender's threads in a profile
      for (int fd : sender_ends) close(fd);
      std::vector<std::unique_ptr<jrt_test::auto_receiver>> rxs;
      for (int fd : receiver_ends) rxs.push_back(std::make_unique<jrt_test::auto_receiver>(fd));
      for (auto& rx : rxs) rx->wait_for([](const auto& s) { return s.ended; }, 600000);
      for (auto& rx : rxs) rx->stop();
      _exit(0);
    }
    for (int fd : receiver_ends) close(fd);
  }
  ~receiver_farm() {
    for (int fd : sender_ends) {
      shutdown(fd, SHUT_RDWR);
      close(fd);
    }
    waitpid(child, nullptr, 0);
  }
};

struct fanout_figures {
  double process_ms = 0, capture_ms = 0, writers_ms = 0;  // per frame
  double switches = 0;                                   // per frame
};

fanout_figures run_fanout(int kind, int receivers, double seconds, bool whole_frame) {
  stripe_pool::instance().fill(kind);
  live_settings live;
  sender_options options;
  options.admission_pause_ms = 0;
  options.compress = CompressPatch;
  options.client_rect_of = [](uint32_t) { return client_rect{0, 0, kW, kH}; };
  frame_sender sender(options, live);

  receiver_farm farm(receivers);
  std::atomic<int> started{0};
  std::vector<std::thread> bridges;
  for (int i = 0; i < receivers; ++i) {
    bridges.emplace_back([&, i] {
      pthread_setname_np(pthread_self(), "bridge");
      started.fetch_add(1);
      sender.bridge(farm.sender_ends[size_t(i)]);
    });
  }
  while (sender.active_receivers()->size() < size_t(receivers) || started.load() < receivers) {
    sender.admit_receivers();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int warm = 0; warm < kWarmFrames; ++warm) {
    capture_frame(sender, whole_frame);
    stripe_pool::instance().wait_all_back();
  }

  const double w0 = process_switches();
  const double p0 = process_cpu_ms(), c0 = clock_ms(CLOCK_THREAD_CPUTIME_ID), l0 = sender.writers_cpu_ms();
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int frames = 0;
  while (std::chrono::steady_clock::now() < until || frames < 20) {
    capture_frame(sender, whole_frame);
    stripe_pool::instance().wait_all_back();
    ++frames;
  }
  fanout_figures f;
  f.process_ms = (process_cpu_ms() - p0) / frames;
  f.capture_ms = (clock_ms(CLOCK_THREAD_CPUTIME_ID) - c0) / frames;
  f.writers_ms = (sender.writers_cpu_ms() - l0) / frames;
  f.switches = (process_switches() - w0) / frames;

  for (int fd : farm.sender_ends) shutdown(fd, SHUT_RDWR);
  for (std::thread& t : bridges) t.join();
  return f;
}

// ---- Floor: compress once, write the same messages from one thread ------------------------------

struct floor_figures {
  double compress_ms = 0, write_ms = 0;  // per frame
  double kib = 0;                         // bytes written per receiver and frame
};

bool send_all(int fd, std::vector<iovec> parts) {
  size_t first = 0;
  while (first < parts.size()) {
    msghdr msg{};
    msg.msg_iov = parts.data() + first;
    msg.msg_iovlen = parts.size() - first;
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n <= 0) return false;
    for (; first < parts.size() && size_t(n) >= parts[first].iov_len; ++first) {
      n -= ssize_t(parts[first].iov_len);
    }
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + n;
      parts[first].iov_len -= size_t(n);
    }
  }
  return true;
}

// The sender's side of the set-up: configuration, the receiver's reply, the handshake and its echo.
bool set_up(int fd) {
  const auto cfg = jrt_encoded(jrt_cfg_hdr{});
  const auto word = jrt_encoded(tcp_handshake{});
  uint8_t reply[RemoteseatInfo::wire_size], echo[tcp_handshake::wire_size];
  return send(fd, cfg.data(), cfg.size(), MSG_NOSIGNAL) == ssize_t(cfg.size()) &&
         recv(fd, reply, sizeof reply, MSG_WAITALL) == ssize_t(sizeof reply) &&
         send(fd, word.data(), word.size(), MSG_NOSIGNAL) == ssize_t(word.size()) &&
         recv(fd, echo, sizeof echo, MSG_WAITALL) == ssize_t(sizeof echo);
}

floor_figures run_floor(int kind, int receivers, double seconds, bool split) {
  receiver_farm farm(receivers);
  for (int fd : farm.sender_ends) {
    if (!set_up(fd)) {
      fprintf(stdout, "floor set-up failed\n");
      return {};
    }
  }
  static const uint8_t ack_payload[JRT_ACK_PAYLOAD_SIZE] = {};
  std::vector<uint8_t> acks(size_t(64) << 10);
  const int rows = kH / kStripes;
  double compress_ms = 0, write_ms = 0, kib = 0;
  int frames = 0, counted = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The messages carry outputs made once; each frame compresses its stripes again (each output
  // released at once) for the compression's own cost, without the page faults of keeping four
  // fresh multi-megabyte buffers that the floor's one thread would pay and the writers do not.
  struct out {
    void* data = nullptr;
    jrt_free_fn free_fn = nullptr;
    int size = 0, word = 0;
  } outs[kStripes];
  const codec_params params{};
  for (int s = 0; s < kStripes; ++s) {
    CompressPatch(stripe_pixels(kind, s), 4, kW, rows, &outs[s].data, &outs[s].free_fn,
                  &outs[s].size, &outs[s].word, &params);
  }
  while (frames < kWarmFrames || std::chrono::steady_clock::now() < until || counted < 20) {
    const double t0 = clock_ms(CLOCK_THREAD_CPUTIME_ID);
    for (int s = 0; s < kStripes; ++s) {
      out o;
      CompressPatch(stripe_pixels(kind, s), 4, kW, rows, &o.data, &o.free_fn, &o.size, &o.word,
                    &params);
      if (o.free_fn) o.free_fn(o.data);
    }
    const double t1 = clock_ms(CLOCK_THREAD_CPUTIME_ID);

    // Geometry, 4 compressed stripes, frame end, acknowledgement request: the sender's messages.
    std::vector<jrt_bytes<jrt_msg_hdr>> headers;
    auto header = [&](int32_t type, int32_t length, int32_t y, int32_t count, int32_t word) {
      jrt_msg_hdr h;
      h.window = int32_t(kWindow);
      h.type = type;
      h.length = length;
      h.y = y;
      h.w = kW;
      h.h = type == JRT_PIXELS_COMPRESSED ? rows : kH;
      h.frame = frames + 1;
      h.count = count;
      h.codec_param = word;
      headers.push_back(jrt_encoded(h));
    };
    headers.reserve(kStripes + 3);
    header(JRT_WINDOW_GEOMETRY, 0, 0, 0, 0);
    for (int s = 0; s < kStripes; ++s) {
      header(JRT_PIXELS_COMPRESSED, outs[s].size, kH - (s + 1) * rows, JRT_PIXELS_COUNT_MAIN,
             outs[s].word);
    }
    header(JRT_FRAME_END, 0, 0, kStripes, 0);
    header(JRT_ACK, JRT_ACK_PAYLOAD_SIZE, 0, 0, 0);
    std::vector<iovec> parts;
    for (size_t i = 0; i < headers.size(); ++i) {
      parts.push_back({headers[i].data(), headers[i].size()});
      if (i >= 1 && i <= size_t(kStripes)) parts.push_back({outs[i - 1].data, size_t(outs[i - 1].size)});
    }
    parts.push_back({const_cast<uint8_t*>(ack_payload), sizeof ack_payload});
    if (split) {
      // Geometry and stripe s (parts 0..2 for the first, then 2 each), then the frame's ends.
      for (int s = 0; s < kStripes; ++s) {
        const size_t from = s == 0 ? 0 : size_t(1 + 2 * s), to = size_t(3 + 2 * s);
        const std::vector<iovec> piece(parts.begin() + ptrdiff_t(from), parts.begin() + ptrdiff_t(to));
        for (int fd : farm.sender_ends) send_all(fd, piece);
      }
      const std::vector<iovec> ends(parts.begin() + ptrdiff_t(1 + 2 * kStripes), parts.end());
      for (int fd : farm.sender_ends) send_all(fd, ends);
      for (int fd : farm.sender_ends) {
        while (recv(fd, acks.data(), acks.size(), MSG_DONTWAIT) > 0) {
        }
      }
    } else {
      for (int fd : farm.sender_ends) {
        send_all(fd, parts);
        while (recv(fd, acks.data(), acks.size(), MSG_DONTWAIT) > 0) {
        }
      }
    }
    const double t2 = clock_ms(CLOCK_THREAD_CPUTIME_ID);
    for (const iovec& v : parts) kib += double(v.iov_len) / 1024.0;
    if (++frames > kWarmFrames) {
      compress_ms += t1 - t0;
      write_ms += t2 - t1;
      ++counted;
    }
  }
  for (out& o : outs) {
    if (o.free_fn) o.free_fn(o.data);
  }
  return floor_figures{compress_ms / counted, write_ms / counted, kib / frames};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 1.0;
  const int only = argc > 2 ? atoi(argv[2]) : 0;
  const int only_kind = argc > 3 ? (std::string(argv[3]) == "dense" ? 1 : 0) : -1;
  // The sender's diagnostics (one block per receiver) would bury the figures.
  if (!freopen("/dev/null", "w", stderr)) return 1;
  bench_report::heading("Sender CPU per 1920x1080 frame, patch codec, " + std::to_string(kStripes) +
                        " stripes, loopback receivers in a child process; floor = compress once "
                        "+ the same messages written by one thread.");
  printf("\n");
  printf("%-5s %3s %-6s %6s | %8s %8s %8s %8s | %8s %8s %8s | %6s | %8s %6s | %5s\n", "frame", "rx",
         "hand", "KiB", "sender", "capture", "writers", "rest", "compress", "write", "floor", "ratio",
         "split", "ratio", "csw");
  for (int kind = 0; kind < 2; ++kind) {
    if (only_kind >= 0 && kind != only_kind) continue;
    for (int n : {1, 4, 16, 32}) {
      if (only && n != only) continue;
      // The cheapest of a few runs: a busy machine only ever adds to a run's cost.
      fanout_figures by[2] = {run_fanout(kind, n, seconds, false), run_fanout(kind, n, seconds, true)};
      floor_figures f = run_floor(kind, n, seconds, false);
      floor_figures split = run_floor(kind, n, seconds, true);
      for (int r = 1; r < kRuns; ++r) {
        for (int whole = 0; whole < 2; ++whole) {
          const fanout_figures s2 = run_fanout(kind, n, seconds, whole == 1);
          if (s2.process_ms < by[whole].process_ms) by[whole] = s2;
        }
        const floor_figures f2 = run_floor(kind, n, seconds, false);
        const floor_figures split2 = run_floor(kind, n, seconds, true);
        if (f2.compress_ms + f2.write_ms < f.compress_ms + f.write_ms) f = f2;
        if (split2.compress_ms + split2.write_ms < split.compress_ms + split.write_ms) split = split2;
      }
      const double floor = f.compress_ms + f.write_ms;
      const double split_floor = f.compress_ms + split.write_ms;
      for (int whole = 0; whole < 2; ++whole) {
        const fanout_figures& s = by[whole];
        printf("%-5s %3d %-6s %6.0f | %8.2f %8.2f %8.2f %8.2f | %8.2f %8.2f %8.2f | %5.2fx | %8.2f "
               "%5.2fx | %5.0f\n",
               frame_name(kind), n, whole ? "frame" : "stripe", f.kib, s.process_ms, s.capture_ms,
               s.writers_ms, s.process_ms - s.capture_ms - s.writers_ms, f.compress_ms, f.write_ms,
               floor, s.process_ms / floor, split_floor, s.process_ms / split_floor, s.switches);
      }
      fflush(stdout);
    }
  }
  printf("\n(ms per frame; hand: stripes handed on one by one as a synchronous read-back reads them,\n"
         "or the whole frame at once as from a mapped read-back; KiB: written per receiver and\n"
         "frame; writers: the threads that serve every receiver's loop; rest: the other\n"
         "threads; split: the floor writing each stripe on its own, as stripes handed on one by one\n"
         "leave; csw: the sender's context switches per frame; target ratio at 32 receivers: at\n"
         "most 1.5x the floor)\n");
  return 0;
}
