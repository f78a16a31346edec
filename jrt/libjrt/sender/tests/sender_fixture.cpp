/*
 * Test support for driving a frame_sender. The codec, the pixel buffers and the bridge threads all
 * report into shared state that tests read back: g_stats counts codec calls and buffer allocations
 * and releases, and each harness zeroes it when constructed. g_sockets records every sender-side
 * socket so that a dying harness can wake bridges that are still blocked. capture() cuts the
 * client rectangle into stripes and feeds them to the sender. It either fans them out one by one
 * and then ends the frame, or hands them all over at once.
 */
#include "jrt/libjrt/sender/tests/sender_fixture.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "jrt/libjrt/rle.h"

namespace sender_test {

namespace {

// One set of counters for the whole process; because each harness resets it, its counts cover the
// life of the latest harness.
counters g_stats;

// Sender ends of the sockets handed to bridge(), so that a harness going away can wake them.
struct bridge_socket {
  int fd;
  // Set under g_sockets_lock once bridge() has returned and the descriptor is closed, so the
  // destructor never shuts down a closed descriptor.
  bool done = false;
};
std::mutex g_sockets_lock;
std::vector<std::shared_ptr<bridge_socket>> g_sockets;

}  // namespace

counters& stats() { return g_stats; }

void reset_stats() {
  g_stats.compress_calls = 0;
  g_stats.pixels_allocated = 0;
  g_stats.pixels_freed = 0;
  g_stats.last_keep_alpha = 0;
  for (auto& n : g_stats.calls_at_quality) n = 0;
}

int counting_compress(const void* pixels, int bpp, int width, int height, void** out,
                      jrt_free_fn* free_out, int* size_out, int* codec_word,
                      const codec_params* params) {
  ++g_stats.compress_calls;
  g_stats.last_keep_alpha = params->keep_alpha;
  // A quality outside 0..100 is counted only in compress_calls, which keeps the index within the
  // 101-entry array.
  if (params->quality >= 0 && params->quality <= 100) ++g_stats.calls_at_quality[params->quality];
  return rle_compress(pixels, bpp, width, height, out, free_out, size_out, codec_word, params);
}

// Hands back the caller's buffer itself with no releaser; for example, 64 wide, 8 rows and bpp 4
// gives 2048 bytes.
int raw_compress(const void* pixels, int bpp, int width, int height, void** out,
                 jrt_free_fn* free_out, int* size_out, int* codec_word, const codec_params*) {
  *out = const_cast<void*>(pixels);
  *free_out = nullptr;
  *size_out = width * height * bpp;
  *codec_word = 0;
  return 1;
}

void* make_pixels(int width, int rows, uint32_t seed) {
  auto* p = static_cast<uint32_t*>(malloc(size_t(width) * size_t(rows) * 4));
  // Three neighbouring pixels share a value: pixels 0 to 2 hold seed, 3 to 5 hold seed + 1.
  for (int i = 0; i < width * rows; ++i) p[i] = seed + uint32_t(i / 3);
  ++g_stats.pixels_allocated;
  return p;
}

void free_pixels(void* p) {
  ++g_stats.pixels_freed;
  free(p);
}

int thread_count() {
  int n = 0;
  // Linux lists one entry per thread of the process under /proc/self/task.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// ---- harness ------------------------------------------------------------------------------------

sender_options harness::default_options() {
  sender_options o;
  o.admission_pause_ms = 0;
  o.compress = counting_compress;
  o.client_rect_of = [](uint32_t) { return kClient; };
  return o;
}

harness::harness(sender_options options) {
  reset_stats();
  // Counters are zeroed before the sender exists, so everything it allocates is counted from zero.
  m_sender = std::make_unique<frame_sender>(std::move(options), m_live);
}

harness::~harness() {
  {
    // Whatever receiver a test left open: its bridge ends when its socket does.
    std::lock_guard<std::mutex> hold(g_sockets_lock);
    for (auto& s : g_sockets) {
      // shutdown wakes a bridge blocked on its socket; without it, the joins below could wait
      // forever. Holding the lock stops a finishing bridge from closing the descriptor between the
      // check and the shutdown.
      if (!s->done) shutdown(s->fd, SHUT_RDWR);
    }
  }
  for (std::thread& t : m_bridges) t.join();
  std::lock_guard<std::mutex> hold(g_sockets_lock);
  g_sockets.clear();
}

int harness::pair() {
  jrt_test::socket_pair p = jrt_test::loopback_pair();
  if (p.sender < 0) return -1;
  // As the rendezvous library hands sockets over: without options of ours (the sender sets its
  // own).
  const int off = 0;
  setsockopt(p.sender, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
  auto socket = std::make_shared<bridge_socket>(bridge_socket{p.sender});
  m_last_sender_socket = p.sender;
  {
    std::lock_guard<std::mutex> hold(g_sockets_lock);
    g_sockets.push_back(socket);
  }
  // Counted before the thread starts, so wait_bridges cannot see zero before this bridge has run.
  ++m_running;
  m_bridges.emplace_back([this, socket] {
    m_sender->bridge(socket->fd);
    // As the rendezvous library does: the socket is closed after the callback returned.
    std::lock_guard<std::mutex> hold(g_sockets_lock);
    socket->done = true;
    close(socket->fd);
    // Decremented only after close, so wait_bridges(0) means every sender-side socket is already
    // closed.
    --m_running;
  });
  return p.receiver;
}

bool harness::wait_bridges(int n, int timeout_ms) {
  return zyk::test::eventually([&] { return m_running.load() <= n; }, timeout_ms);
}

bool harness::wait_live(int n, int timeout_ms) {
  return zyk::test::eventually([&] { return m_sender->live_receivers() == n; }, timeout_ms);
}

void harness::capture(uint32_t window, const settings_snapshot& snapshot, int stripes,
                      client_rect rect, bool whole_frame) {
  frame_sender& s = *m_sender;
  s.admit_receivers();
  s.announce_geometry(window, kRootWidth, kRootHeight);
  // Rows per stripe are rounded up: a height of 32 in 4 stripes gives 8 each, and a height of 30
  // gives 8, 8, 8 and 6.
  const int rows = (rect.h + stripes - 1) / stripes;
  std::vector<captured_stripe> frame;
  int done = 0;
  // Stops early once every row is placed: a height of 5 in 4 stripes gives rows of 2, 2 and 1, so
  // only three stripes.
  for (int i = 0; i < stripes && done < rect.h; ++i) {
    captured_stripe st;
    st.window = window;
    st.x = rect.x;
    st.rows = std::min(rows, rect.h - done);
    // Counted up from the bottom of the root window: for kClient, 1024 − 50 − 32 = 942 for the
    // first stripe, then 950.
    st.bottom_row = kRootHeight - rect.y - rect.h + done;
    st.width = rect.w;
    st.client_x = uint16_t(rect.x);
    st.client_y = uint16_t(rect.y);
    st.client_w = uint16_t(rect.w);
    st.client_h = uint16_t(rect.h);
    st.pixels = make_pixels(st.width, st.rows, m_seed++);
    st.free_pixels = free_pixels;
    st.params.quality = snapshot.image_quality;
    st.params.sampling = 2;
    st.snapshot = snapshot;
    st.last = done + st.rows >= rect.h;
    done += st.rows;
    if (whole_frame) {
      frame.push_back(st);
    } else {
      s.fan_out_stripe(st);
    }
  }
  if (whole_frame) {
    s.fan_out_frame(frame, window, rect, snapshot);
  } else {
    s.send_frame_end(window, rect, snapshot);
  }
}

}  // namespace sender_test
