// Test doubles for the receiver engine: a window backend that records what the engine asks of
// it (and keeps every painted patch's pixels), and helpers for scripted peers.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "jrt/libjrt/codecs.h"
#include "jrt/libjrt/rle.h"
#include "jrt/libjrt/wire.h"
#include "receiver/engine/backend.h"
#include "receiver/engine/painter.h"
#include "receiver/engine/window.h"

namespace receiver_test {

struct painted_patch {
  const wndw* record;
  uint32_t window;
  int32_t x, y, w, h, mcus;
  std::vector<uint8_t> pixels;  // w x h x 4 bytes as painted (rows bottom-up)
  bool has_tile = false;
  tile_geometry tile;
};

struct swap_record {
  const wndw* record;
  uint32_t window;
  int32_t frame;  // the painter's frame key at the swap
  int32_t dirty_x, dirty_y, dirty_w, dirty_h;
  std::vector<painted_patch> patches;  // painted since the window's previous swap
  int32_t partial = 0;  // the window's frame_partial at the swap
  int32_t region_boxes = -1;  // the boxes of the window's visible region at the swap; -1: none
};

// Everything the recording backend saw, in order. One per test program.
struct backend_log {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::vector<swap_record> swaps;
  std::vector<painted_patch> pending;  // painted, not yet swapped
  int initialise_failures_left = 0;    // InitializeWindow fails this many times first
  bool keep_pixels = true;

  void clear() {
    std::lock_guard<std::mutex> hold(lock);
    events.clear();
    swaps.clear();
    pending.clear();
    initialise_failures_left = 0;
  }
  void add(std::string e) {
    {
      std::lock_guard<std::mutex> hold(lock);
      events.push_back(std::move(e));
    }
    changed.notify_all();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> hold(lock);
    return events;
  }
  size_t swap_count() {
    std::lock_guard<std::mutex> hold(lock);
    return swaps.size();
  }
  // Waits until pred() holds (bounded); true when it did.
  template <class Pred>
  bool wait_for(Pred pred, int ms = 5000) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return pred(); });
  }
};

inline backend_log& log() {
  static backend_log& l = *new backend_log;
  return l;
}

inline void rec_initialize(wndw* w) {
  bool fail;
  {
    std::lock_guard<std::mutex> hold(log().lock);
    fail = log().initialise_failures_left > 0;
    if (fail) --log().initialise_failures_left;
  }
  if (!fail) {
    w->localWindow = w->appWindow;
    w->initialised = 1;
  }
  log().add("init " + std::to_string(w->appWindow) + (fail ? " failed" : ""));
}
inline int rec_configure(wndw* w) {
  log().add("configure " + std::to_string(w->appWindow) + " " + std::to_string(w->width) + "x" +
            std::to_string(w->height));
  return 1;
}
inline void rec_release(wndw* w) { log().add("release " + std::to_string(w->appWindow)); }
inline void rec_resize(wndw* w) { log().add("resize " + std::to_string(w->appWindow)); }
inline int rec_paint(wndw* w, int32_t x, int32_t y, int32_t width, int32_t height, int32_t mcus,
                     void* pixels, jrt_free_fn, const tile_geometry* tile) {
  painted_patch p{w, w->appWindow, x, y, width, height, mcus, {}, tile != nullptr,
                  tile ? *tile : tile_geometry{}};
  if (pixels && log().keep_pixels) {
    const auto* b = static_cast<const uint8_t*>(pixels);
    p.pixels.assign(b, b + size_t(width) * size_t(height) * 4);
  }
  {
    std::lock_guard<std::mutex> hold(log().lock);
    log().pending.push_back(std::move(p));
  }
  log().add("paint " + std::to_string(w->appWindow) + " " + std::to_string(x) + "," +
            std::to_string(y) + " " + std::to_string(width) + "x" + std::to_string(height));
  return 1;
}
inline void rec_swap(wndw* w) {
  {
    std::lock_guard<std::mutex> hold(log().lock);
    swap_record s{w, w->appWindow, w->key_frame, w->dirty_x, w->dirty_y, w->dirty_w, w->dirty_h,
                  {}, w->frame_partial,
                  w->visible_region ? int32_t(w->visible_region->boxes.size()) : -1};
    std::vector<painted_patch> rest;
    for (auto& p : log().pending) (p.record == w ? s.patches : rest).push_back(p);
    log().pending = std::move(rest);
    log().swaps.push_back(std::move(s));
  }
  log().add("swap " + std::to_string(w->appWindow) + " frame " + std::to_string(w->key_frame));
}
inline void rec_drop(wndw* w) { log().add("drop " + std::to_string(w->appWindow)); }
inline void rec_region(wndw* w) {
  log().add("region " + std::to_string(w->appWindow) + " " +
            std::to_string(w->visible_region ? w->visible_region->boxes.size() : 0) + " boxes");
}

inline const window_backend kRecordingBackend = {rec_initialize, rec_configure, rec_release,
                                                 rec_resize,     rec_paint,     rec_swap,
                                                 rec_drop,       nullptr,       rec_region};

// Codecs for sessions under test: the run-length codec, no library loaded.
inline int load_rle_codecs() {
  jrt_codecs.CompressPatch = rle_compress;
  jrt_codecs.DecompressPatch = rle_decompress;
  return 1;
}

// A connected pair of stream sockets: [0] the receiver's end, [1] the scripted peer's.
struct socket_pair {
  int fd[2] = {-1, -1};
  socket_pair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) == 0) {
      // Descriptors of the system are never below 3; keep that true here too.
      for (int& f : fd) {
        if (f < 3) {
          const int high = fcntl(f, F_DUPFD_CLOEXEC, 3);
          ::close(f);
          f = high;
        }
      }
    }
  }
  ~socket_pair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_peer() {
    if (fd[1] >= 0) ::close(fd[1]);
    fd[1] = -1;
  }
};

// Bytes a scripted sender writes.
struct script {
  std::vector<uint8_t> bytes;
  template <class Rec>
  script& rec(const Rec& r) {
    const auto b = jrt_encoded(r);
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  script& raw(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + n);
    return *this;
  }
  script& msg(jrt_msg_hdr h, const std::vector<uint8_t>& payload = {}) {
    if (h.length == 0) h.length = int32_t(payload.size());
    rec(h);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return *this;
  }
  // Configuration header and handshake word, as a sender opens.
  script& open(uint32_t sender_flags = JRT_SENDER_FLAGS) {
    jrt_cfg_hdr cfg;
    cfg.sender_flags = sender_flags;
    rec(cfg);
    return rec(tcp_handshake{});
  }
};

inline jrt_msg_hdr header(int32_t type, int32_t window, int32_t frame = 0) {
  jrt_msg_hdr h;
  h.type = type;
  h.window = window;
  h.frame = frame;
  return h;
}

// Solid-colour raw stripe of w x h pixels.
inline std::vector<uint8_t> stripe_pixels(int w, int h, uint32_t seed) {
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
  for (size_t i = 0; i < px.size() / 4; ++i) {
    const uint32_t v = seed * 2654435761u + uint32_t(i / 7);  // runs of 7 pixels
    px[4 * i] = uint8_t(v);
    px[4 * i + 1] = uint8_t(v >> 8);
    px[4 * i + 2] = uint8_t(v >> 16);
    px[4 * i + 3] = 0;
  }
  return px;
}

}  // namespace receiver_test
