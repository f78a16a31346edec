/*
 * Keeps one host_window per remote window in the window_set singleton, registers each with the
 * plugin library and renders its frames into that window's own framebuffer. configure must come
 * first: it stores the library, the size and the box region and, in thread mode, starts
 * render_loop. The library calls the static frame_ready with a window id; inside mode renders on
 * the calling thread, while thread mode queues the window and wakes render_loop. m_lock guards the
 * map, the order list, the queue and the stop flag, and each window's fb_lock guards its
 * framebuffer.
 */
#include "tools/pluginhost/host_windows.h"

#include <algorithm>
#include <cstdio>

#include "tools/pluginhost/handover.h"

namespace {

// How long the render thread sleeps between looks at its stop flag when no frame comes.
constexpr auto kRenderThreadTick = std::chrono::milliseconds(100);

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// First and last render times over all windows, in nanoseconds on the steady clock; figures turns
// their difference into seconds.
std::atomic<int64_t> g_first_ns{0};
std::atomic<int64_t> g_last_ns{0};

// The library announces a window with its sender's 32-bit handle widened with sign extension;
// registering it in that form lets the two meet for any handle.
uint64_t as_announced(uint64_t id) { return uint64_t(int64_t(int32_t(uint32_t(id)))); }

}  // namespace

std::string window_report_line(const host_window& w, int width, int height, long long non_black,
                               bool written) {
  char reregistered[48] = "never re-registered";
  if (w.frames_at_reregistration >= 0) {
    snprintf(reregistered, sizeof reregistered, "re-registered after %lld",
             static_cast<long long>(w.frames_at_reregistration));
  }
  // The file name is appended after formatting, so a long path is not cut at 512 bytes.
  char line[512];  // all but the file's name, which may be long
  snprintf(line, sizeof line,
           "window 0x%llx: frames rendered %lld, %s, senders %d, frames from the last %lld, last "
           "frame %dx%d, %lld non-black pixels, %s ",
           static_cast<unsigned long long>(uint32_t(w.id)),
           static_cast<long long>(w.frames.load()), reregistered, w.senders,
           static_cast<long long>(w.frames.load() - w.frames_at_last_sender), width, height,
           non_black, written ? "in" : "not written to");
  return line + w.out;
}

std::vector<hbq_box> grid_region(int width, int height, int boxes) {
  std::vector<hbq_box> region;
  for (int r = 0; r < boxes; ++r) {
    for (int c = 0; c < boxes; ++c) {
      // Edges come from integer division, so neighbouring boxes share an edge and the grid covers
      // the framebuffer exactly: width 1920 with 3 boxes gives column edges 0, 640, 1280 and 1920.
      // Sides up to 32767 fit int16_t.
      region.push_back({int16_t(c * width / boxes), int16_t(r * height / boxes),
                        int16_t((c + 1) * width / boxes), int16_t((r + 1) * height / boxes)});
    }
  }
  return region;
}

window_set& window_set::instance() {
  // Allocated and never deleted, so a frame_ready that arrives during exit still finds a live
  // object.
  static window_set& set = *new window_set;  // the painter thread may call in while we exit
  return set;
}

void window_set::configure(const plugin_library& api, render_mode mode, int width, int height,
                           int boxes, const std::string& host) {
  m_api = api;
  m_mode = mode;
  m_width = width;
  m_height = height;
  m_host = host;
  m_boxes = grid_region(width, height, boxes);
  // Only thread mode has a render thread; shut_down_all joins it.
  if (mode == render_mode::thread) m_render_thread = std::thread([this] { render_loop(); });
}

bool window_set::register_window(uint64_t handed_id, const std::string& text,
                                 const std::string& out) {
  const uint64_t id = as_announced(handed_id);
  host_window* w = nullptr;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Windows are keyed by the low 32 bits, so the handed and announced forms of an id meet;
    // 0x80000001 is announced as 0xffffffff80000001, which as_announced also produces.
    auto known = m_windows.find(uint32_t(id));
    if (known != m_windows.end()) {
      // With the same text the window is already started and nothing is done; a changed text keeps
      // the framebuffer and file name and starts the library again below.
      if (known->second->text == text) return true;
      w = known->second.get();
      w->text = text;  // a new sender for the window (the X server reused its id): remapped
    } else {
      // A refused window returns false; take_handover still remembers it, so it is not retried.
      if (m_windows.size() >= kMaxHandedWindows) return false;
      auto made = std::make_unique<host_window>();
      w = made.get();
      w->id = id;
      w->text = text;
      w->out = out;
      w->fb.assign(size_t(m_width) * size_t(m_height), 0);
      // m_order keeps registration order, so windows()[0] is the first window, the one shown and
      // written to --out itself.
      m_order.push_back(w);
      m_windows.emplace(uint32_t(id), std::move(made));
    }
  }
  ++w->senders;
  w->frames_at_last_sender = w->frames.load();
  // Called after m_lock is released, since frame_ready takes m_lock and the library calls it back.
  m_api.startup(id, m_host.c_str(), text.data(), int32_t(text.size()), &window_set::frame_ready);
  return true;
}

void window_set::reregister(host_window* w) {
  m_api.shutdown(w->id);
  // A value of 0 or more marks the window as re-registered, so reregister_due does it only once.
  w->frames_at_reregistration = w->frames.load();
  std::string text;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    text = w->text;
  }
  m_api.startup(w->id, m_host.c_str(), text.data(), int32_t(text.size()), &window_set::frame_ready);
}

std::vector<host_window*> window_set::windows() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_order;
}

void window_set::shut_down_all() {
  // The library is shut down window by window before the render thread is stopped.
  for (host_window* w : windows()) m_api.shutdown(w->id);
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // m_stop is set under m_lock so the wait predicate in render_loop cannot miss it.
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_render_thread.joinable()) m_render_thread.join();
}

host_figures window_set::figures() {
  host_figures f;
  for (host_window* w : windows()) {
    f.frames += w->frames.load();
    ++f.windows;
  }
  // With 11 frames whose first and last renders are 1 s apart, seconds is 1 and report prints an
  // fps of (11 - 1) / 1 = 10.
  if (f.frames > 0) f.seconds = double(g_last_ns.load() - g_first_ns.load()) / 1e9;
  return f;
}

host_window* window_set::find(uint64_t id) {
  std::lock_guard<std::mutex> hold(m_lock);
  const auto known = m_windows.find(uint32_t(id));
  return known == m_windows.end() ? nullptr : known->second.get();
}

void window_set::frame_ready(uint64_t id) {
  window_set& set = instance();
  host_window* w = set.find(id);
  // An id that was never registered is ignored.
  if (!w) return;
  if (set.m_mode == render_mode::inside) {
    set.render(w);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(set.m_lock);
    // A window already queued is not queued twice, so several frames announced before the render
    // thread reaches it are drawn once.
    if (std::find(set.m_pending.begin(), set.m_pending.end(), w) == set.m_pending.end()) {
      set.m_pending.push_back(w);
    }
  }
  set.m_wake.notify_one();
}

void window_set::render(host_window* w) {
  const hbq_region region{int32_t(m_boxes.size()), m_boxes.data()};
  {
    // fb_lock keeps show_first and report from copying a half-drawn framebuffer.
    std::lock_guard<std::mutex> hold(w->fb_lock);
    m_api.render(w->id, w->fb.data(), m_width, &region);
  }
  const int64_t t = now_ns();
  int64_t unset = 0;
  // Only the first render anywhere replaces the 0 in g_first_ns; g_last_ns moves on every frame.
  g_first_ns.compare_exchange_strong(unset, t);
  g_last_ns.store(t);
  ++w->frames;
}

void window_set::render_loop() {
  std::vector<host_window*> ready;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(m_lock);
      // Wakes on a notify or every 100 ms; windows still queued when stop is seen are not
      // rendered.
      m_wake.wait_for(hold, kRenderThreadTick, [&] { return m_stop || !m_pending.empty(); });
      if (m_stop) return;
      // swap takes the whole queue and leaves m_pending empty, so rendering runs outside m_lock
      // while frame_ready keeps queueing.
      ready.swap(m_pending);
    }
    for (host_window* w : ready) render(w);
    ready.clear();
  }
}
