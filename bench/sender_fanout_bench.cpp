// Fan-out cost of the frame sender: CPU time of the sending process per 1920x1080 frame (patch
// codec, 4 stripes) with 1, 4, 16 and 32 receivers on loopback, and the ratio to one receiver
// measured in the same run. The receivers run in a child process, so the figure is the sender's
// alone: fan-out, compression (once per stripe for all receivers), and the socket writes.
// Target: 32 receivers cost at most 2x one receiver.
// Anchor (BM_RawWrite): one thread writing the same compressed bytes per frame (the 4 stripes'
// payloads and 7 message headers) to N loopback sockets in one gathered write each, drained by a
// child process: the kernel's copy into N sockets that no sender design avoids.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "jrt/libjrt/sender/frame_sender.h"
#include "patch/tests/test_frames.h"
#include "patch/zyk_patch.h"
#include "tests/support/test_receiver.h"

namespace {

constexpr int kW = 1920, kH = 1080, kStripes = 4;
constexpr uint32_t kWindow = 0x1234;

// User and system CPU of this process (all its threads), in milliseconds.
struct cpu_ms {
  double user, sys;
};
cpu_ms process_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](timeval t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return {ms(u.ru_utime), ms(u.ru_stime)};
}

const std::vector<uint8_t>& frame(int kind) {
  static const std::vector<uint8_t> gears = test_frames::gears_frame(kW, kH);
  static const std::vector<uint8_t> mixed = test_frames::mixed_frame(kW, kH);
  return kind == 0 ? gears : mixed;
}
const char* frame_name(int kind) { return kind == 0 ? "gears" : "mixed"; }

// Stripe buffers filled once and handed back by the sender's release: the capture's read-back is
// not part of the fan-out's cost.
class stripe_pool {
 public:
  void fill(const std::vector<uint8_t>& f) {
    const size_t rows = kH / kStripes, bytes = size_t(kW) * rows * 4;
    m_free.clear();
    m_buffers.clear();
    for (int s = 0; s < kStripes; ++s) {
      m_buffers.emplace_back(f.begin() + long(s * bytes), f.begin() + long((s + 1) * bytes));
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

void capture_frame(frame_sender& sender) {
  const settings_snapshot snapshot;
  sender.admit_receivers();
  sender.announce_geometry(kWindow, kW, kH);
  const int rows = kH / kStripes;
  for (int s = 0; s < kStripes; ++s) {
    captured_stripe st;
    st.window = kWindow;
    st.bottom_row = s * rows;
    st.width = kW;
    st.rows = rows;
    st.client_w = kW;
    st.client_h = kH;
    st.pixels = stripe_pool::instance().take();
    st.free_pixels = stripe_pool::release;
    st.snapshot = snapshot;
    st.last = s == kStripes - 1;
    sender.fan_out_stripe(st);
  }
  sender.send_frame_end(kWindow, client_rect{0, 0, kW, kH}, snapshot);
}

// Receivers in a child process, one auto_receiver (thread) each; the child ends when the sender
// has closed every connection.
pid_t start_receivers(const std::vector<int>& sockets, const std::vector<int>& sender_ends) {
  const pid_t child = fork();
  if (child != 0) return child;
  for (int fd : sender_ends) close(fd);
  std::vector<std::unique_ptr<jrt_test::auto_receiver>> rxs;
  for (int fd : sockets) rxs.push_back(std::make_unique<jrt_test::auto_receiver>(fd));
  for (auto& rx : rxs) rx->wait_for([](const auto& s) { return s.ended; }, 600000);
  for (auto& rx : rxs) rx->stop();
  _exit(0);
}

std::map<int, std::map<int, double>> g_cpu_ms;  // frame kind -> receivers -> CPU ms per frame
std::map<int, std::map<int, double>> g_sys_share;  // ... -> share of it spent in the kernel

void BM_FanOut(benchmark::State& state) {
  const int kind = int(state.range(0));
  const int receivers = int(state.range(1));
  stripe_pool::instance().fill(frame(kind));

  live_settings live;
  sender_options options;
  options.admission_pause_ms = 0;
  options.compress = CompressPatch;
  options.client_rect_of = [](uint32_t) { return client_rect{0, 0, kW, kH}; };
  frame_sender sender(options, live);

  std::vector<int> sender_ends, receiver_ends;
  for (int i = 0; i < receivers; ++i) {
    const jrt_test::socket_pair p = jrt_test::loopback_pair();
    sender_ends.push_back(p.sender);
    receiver_ends.push_back(p.receiver);
  }
  const pid_t child = start_receivers(receiver_ends, sender_ends);
  for (int& fd : receiver_ends) close(fd);
  std::vector<std::thread> bridges;
  for (int fd : sender_ends) bridges.emplace_back([&sender, fd] { sender.bridge(fd); });
  while (sender.active_receivers()->size() < size_t(receivers)) {
    sender.admit_receivers();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int warm = 0; warm < 3; ++warm) {
    capture_frame(sender);
    stripe_pool::instance().wait_all_back();
  }

  // rusage ticks are coarse per frame, so the time is taken over the whole run and spread evenly.
  const cpu_ms start = process_cpu();
  for (auto _ : state) {
    capture_frame(sender);
    stripe_pool::instance().wait_all_back();
  }
  const cpu_ms end = process_cpu();
  const double frames = double(state.iterations());
  const double per_frame = (end.user - start.user + end.sys - start.sys) / frames;
  g_cpu_ms[kind][receivers] = per_frame;
  g_sys_share[kind][receivers] = (end.sys - start.sys) / frames / per_frame;
  state.counters["cpu_ms_per_frame"] = per_frame;
  state.counters["sys_share"] = g_sys_share[kind][receivers];
  if (g_cpu_ms[kind].count(1)) state.counters["x_vs_1"] = per_frame / g_cpu_ms[kind][1];
  state.SetLabel(frame_name(kind));

  for (int fd : sender_ends) shutdown(fd, SHUT_RDWR);
  for (std::thread& t : bridges) t.join();
  for (int fd : sender_ends) close(fd);
  waitpid(child, nullptr, 0);
}

BENCHMARK(BM_FanOut)
    ->ArgsProduct({{0, 1}, {1, 4, 16, 32}})
    ->ArgNames({"frame", "receivers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// ---- Anchor: the raw cost of the bytes ------------------------------------------------------------

// The compressed stripes of one frame, made once.
std::vector<std::vector<uint8_t>> compressed_stripes(int kind) {
  std::vector<std::vector<uint8_t>> out;
  const size_t rows = kH / kStripes, bytes = size_t(kW) * rows * 4;
  const codec_params params{};
  for (int s = 0; s < kStripes; ++s) {
    void* data = nullptr;
    jrt_free_fn free_fn = nullptr;
    int size = 0, word = 0;
    CompressPatch(frame(kind).data() + s * bytes, 4, kW, int(rows), &data, &free_fn, &size, &word,
                  &params);
    const auto* p = static_cast<const uint8_t*>(data);
    out.emplace_back(p, p + size);
    if (free_fn) free_fn(data);
  }
  return out;
}

// Reads every socket until each has closed (one thread, poll), then ends the child.
[[noreturn]] void drain(const std::vector<int>& sockets) {
  std::vector<pollfd> fds;
  for (int fd : sockets) fds.push_back(pollfd{fd, POLLIN, 0});
  std::vector<uint8_t> sink(size_t(1) << 20);
  size_t open = fds.size();
  while (open > 0 && poll(fds.data(), fds.size(), 600000) > 0) {
    for (pollfd& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (recv(p.fd, sink.data(), sink.size(), 0) <= 0) {
        close(p.fd);
        p.fd = -1;
        --open;
      }
    }
  }
  _exit(0);
}

std::map<int, std::map<int, double>> g_raw_ms;

void BM_RawWrite(benchmark::State& state) {
  const int kind = int(state.range(0));
  const int receivers = int(state.range(1));
  const std::vector<std::vector<uint8_t>> stripes = compressed_stripes(kind);
  std::vector<int> sender_ends, receiver_ends;
  for (int i = 0; i < receivers; ++i) {
    const jrt_test::socket_pair p = jrt_test::loopback_pair();
    sender_ends.push_back(p.sender);
    receiver_ends.push_back(p.receiver);
  }
  const pid_t child = fork();
  if (child == 0) {
    for (int fd : sender_ends) close(fd);
    drain(receiver_ends);
  }
  for (int fd : receiver_ends) close(fd);

  // Per frame: geometry, 4 stripes (header and payload), frame end, ack request (header and 4
  // payload bytes); headers as zeros of the wire header's size.
  static const uint8_t header[jrt_msg_hdr::wire_size] = {};
  static const uint8_t ack[JRT_ACK_PAYLOAD_SIZE] = {};
  std::vector<iovec> parts{{const_cast<uint8_t*>(header), sizeof header}};
  for (const auto& s : stripes) {
    parts.push_back({const_cast<uint8_t*>(header), sizeof header});
    parts.push_back({const_cast<uint8_t*>(s.data()), s.size()});
  }
  for (int i = 0; i < 2; ++i) parts.push_back({const_cast<uint8_t*>(header), sizeof header});
  parts.push_back({const_cast<uint8_t*>(ack), sizeof ack});
  size_t total = 0;
  for (const iovec& v : parts) total += v.iov_len;

  auto write_frame = [&] {
    for (int fd : sender_ends) {
      std::vector<iovec> left = parts;
      size_t sent = 0, first = 0;
      while (sent < total) {
        msghdr msg{};
        msg.msg_iov = left.data() + first;
        msg.msg_iovlen = left.size() - first;
        const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += size_t(n);
        for (size_t k = size_t(n); k > 0;) {
          const size_t step = std::min(k, left[first].iov_len);
          left[first].iov_base = static_cast<uint8_t*>(left[first].iov_base) + step;
          left[first].iov_len -= step;
          k -= step;
          if (left[first].iov_len == 0) ++first;
        }
      }
    }
  };
  for (int warm = 0; warm < 3; ++warm) write_frame();
  const cpu_ms start = process_cpu();
  for (auto _ : state) write_frame();
  const cpu_ms end = process_cpu();
  const double per_frame = (end.user - start.user + end.sys - start.sys) / double(state.iterations());
  g_raw_ms[kind][receivers] = per_frame;
  state.counters["cpu_ms_per_frame"] = per_frame;
  state.SetLabel(frame_name(kind));

  for (int fd : sender_ends) close(fd);
  waitpid(child, nullptr, 0);
}

BENCHMARK(BM_RawWrite)
    ->ArgsProduct({{0, 1}, {1, 4, 16, 32}})
    ->ArgNames({"frame", "receivers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  // The sender's diagnostics (one block per receiver) would bury the figures.
  if (!freopen("/dev/null", "w", stderr)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printf("\nSender CPU per 1920x1080 frame, patch codec, %d stripes (ratio to 1 receiver):\n",
         kStripes);
  for (const auto& [kind, by_count] : g_cpu_ms) {
    for (const auto& [n, ms] : by_count) {
      const double anchor = by_count.count(1) ? by_count.at(1) : ms;
      const double raw = g_raw_ms[kind].count(n) ? g_raw_ms[kind][n] : 0.0;
      printf("  %-5s %2d receivers: %7.2f ms  x%.2f  (kernel %2.0f%%)  raw write floor %6.2f ms\n",
             frame_name(kind), n, ms, ms / anchor, 100.0 * g_sys_share[kind][n], raw);
    }
  }
  benchmark::Shutdown();
  return 0;
}
