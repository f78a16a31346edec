/*
 * Implements the harness: the constructor gives the receiver and the sender the same codec, and
 * every window is reported as a 64x64 client area at the origin. add_session opens a loopback
 * socket pair, runs the sender's bridge and the receiver's bridge_receiver on two threads, then
 * polls admission until the new session counts. capture turns each stripe of a frame_pixels into a
 * captured_stripe with its own heap copy of the pixels, fans the stripes out and ends the frame.
 * The destructor unblocks the receivers first, then joins every thread before it drops the sender
 * and the codec loader.
 */
#include "tests/integration/receiver/loopback_harness.h"

#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "jrt/libjrt/codecs.h"
#include "jrt/libjrt/rle.h"
#include "patch/zyk_patch.h"
#include "tests/support/eventually.h"
#include "tests/support/test_receiver.h"

namespace receiver_loopback {

namespace {

// Fills the shared jrt_codecs table; the constructor hands this to receiver_set_codec_loader so
// the receiver decodes what rle_compress sends.
int load_run_length() {
  jrt_codecs.CompressPatch = rle_compress;
  jrt_codecs.DecompressPatch = rle_decompress;
  return 1;
}

int load_patch() {
  jrt_codecs.CompressPatch = CompressPatch;
  jrt_codecs.DecompressPatch = DecompressPatch;
  return 1;
}

}  // namespace

const char* codec_name(codec c) { return c == codec::patch ? "patch" : "run_length"; }

frame_pixels make_frame(const client_rect& rect, int stripes, uint32_t seed, bool alpha) {
  frame_pixels f;
  // Rounds up so the stripes cover every row. For example, h=64 and 3 stripes give 22 rows each,
  // so the stripes are 22, 22 and 20 rows, the last one shorter.
  const int rows_each = (rect.h + stripes - 1) / stripes;
  uint32_t noise = seed * 2654435761u + 1;
  for (int done = 0; done < rect.h;) {
    const int rows = std::min(rows_each, rect.h - done);
    std::vector<uint8_t> px(size_t(rect.w) * size_t(rows) * 4);
    for (int r = 0; r < rows; ++r) {
      // With done=0 and r=0 this is rect.y+rect.h-1, the bottom row, matching the bottom-first
      // stripe order.
      const int screen_row = rect.y + rect.h - done - 1 - r;  // rows bottom-up
      for (int c = 0; c < rect.w; ++c) {
        uint8_t* p = &px[(size_t(r) * size_t(rect.w) + size_t(c)) * 4];
        const bool edge = ((c + int(seed)) / 37 + screen_row / 23) % 5 == 0;
        noise = noise * 1664525u + 1013904223u;
        // True when the top byte of the state is below 8, about one pixel in 32.
        const bool speck = (noise >> 24) < 8;
        p[0] = uint8_t(edge ? 255 : (c * 255) / std::max(1, rect.w));
        p[1] = uint8_t(speck ? noise >> 8 : screen_row + seed);
        p[2] = uint8_t(edge ? 0 : 128);
        p[3] = alpha ? uint8_t(c ^ screen_row) : 0;
      }
    }
    // Example: y=0, h=64, done=0, rows=22 gives a top row of 42.
    f.top_rows.push_back(rect.y + rect.h - done - rows);
    f.stripes.push_back(std::move(px));
    done += rows;
  }
  return f;
}

harness::harness(codec c, bool interactive) {
  receiver_set_codec_loader(c == codec::patch ? load_patch : load_run_length);
  sender_options options;
  options.admission_pause_ms = 0;
  options.compress = c == codec::patch ? CompressPatch : rle_compress;
  options.client_rect_of = [](uint32_t) { return client_rect{0, 0, 64, 64}; };
  m_sender = std::make_unique<frame_sender>(std::move(options), m_live);
  // Non-interactive: the capture waits for a lagging receiver instead of having frames skipped.
  m_snapshot.interact_mode = interactive ? 1 : 0;
}

harness::~harness() {
  // Shutting the receiver sockets first makes bridge_receiver return so those joins finish; the
  // sender threads are joined after.
  for (auto& s : m_sessions) {
    if (s->receiver_fd >= 0) shutdown(s->receiver_fd, SHUT_RDWR);
  }
  for (auto& s : m_sessions) {
    if (s->receiver_side.joinable()) s->receiver_side.join();
  }
  for (auto& s : m_sessions) {
    if (s->sender_side.joinable()) s->sender_side.join();
  }
  for (auto& s : m_sessions) {
    if (s->receiver_fd >= 0) close(s->receiver_fd);
  }
  m_sessions.clear();  // the painter is gone by now: every session released it
  m_sender.reset();
  receiver_set_codec_loader(nullptr);
}

bool harness::add_session() {
  const jrt_test::socket_pair pair = jrt_test::loopback_pair();
  if (pair.sender < 0) return false;
  auto s = std::make_unique<session>();
  s->rx = std::make_unique<Jrt_receiver>("127.0.0.1");
  s->sender_fd = pair.sender;
  s->receiver_fd = pair.receiver;
  session* raw = s.get();
  // The raw pointer stays valid because the session lives in a unique_ptr that m_sessions keeps
  // until the destructor has joined this thread.
  raw->sender_side = std::thread([this, raw] {
    m_sender->bridge(raw->sender_fd);
    close(raw->sender_fd);  // the rendezvous library closes it after the callback
    raw->bridge_returned = true;
  });
  raw->receiver_side = std::thread([raw] {
    raw->rx->bridge_receiver(raw->receiver_fd);
    raw->ended = true;
  });
  m_sessions.push_back(std::move(s));
  // Admitted once its configuration exchange is done: frames captured from then on reach it.
  const size_t wanted = m_sessions.size();
  // wanted includes this session; each poll admits pending receivers again, up to kWaitMs.
  return zyk::test::eventually(
      [&] {
        m_sender->admit_receivers();
        return m_sender->active_receivers()->size() >= wanted;
      },
      kWaitMs);
}

void harness::capture(uint32_t window, const client_rect& rect, const frame_pixels& frame) {
  frame_sender& s = *m_sender;
  s.admit_receivers();
  s.announce_geometry(window, kRootWidth, kRootHeight);
  for (size_t i = 0; i < frame.stripes.size(); ++i) {
    const std::vector<uint8_t>& px = frame.stripes[i];
    captured_stripe st;
    st.window = window;
    st.x = rect.x;
    st.width = rect.w;
    // Rows come from the byte count: 64*22*4 bytes /4 /64 = 22.
    st.rows = int32_t(px.size() / 4 / size_t(rect.w));
    // Counted from the screen's bottom: top row 42 with 22 rows gives 1600-64 = 1536.
    st.bottom_row = kRootHeight - (frame.top_rows[i] + st.rows);
    st.client_x = uint16_t(rect.x);
    st.client_y = uint16_t(rect.y);
    st.client_w = uint16_t(rect.w);
    st.client_h = uint16_t(rect.h);
    // The sender owns this copy and releases it through free_pixels.
    st.pixels = malloc(px.size());
    memcpy(st.pixels, px.data(), px.size());
    st.free_pixels = free;
    st.params.quality = m_snapshot.image_quality;
    st.params.sampling = 2;
    st.snapshot = m_snapshot;
    st.last = i + 1 == frame.stripes.size();
    s.fan_out_stripe(st);
  }
  s.send_frame_end(window, rect, m_snapshot);
}

namespace {

double cpu_of(std::thread& t) {
  clockid_t clock;
  timespec ts{};
  // Yields 0 once the thread has been joined or its CPU clock cannot be read.
  if (!t.joinable() || pthread_getcpuclockid(t.native_handle(), &clock) != 0 ||
      clock_gettime(clock, &ts) != 0) {
    return 0;
  }
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

}  // namespace

// writers_cpu_ms is in milliseconds; dividing by 1000 gives seconds like the other CPU calls.
double harness::sender_writers_cpu() const { return m_sender->writers_cpu_ms() / 1000; }
double harness::receiver_session_cpu(size_t i) const {
  return cpu_of(m_sessions[i]->receiver_side);
}

double this_thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

}  // namespace receiver_loopback
