// The host's windows and their framebuffers. The main thread registers windows (register_window,
// reregister, shut_down_all); the library's painter thread calls frameReady, which renders there
// (render_mode::inside) or hands the window to the host's render thread (render_mode::thread).
// Windows stay until the process ends, so their pointers do too; the set's lock is never held
// while an export runs, since frameReady may wait for a window's framebuffer but not for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/pluginhost/plugin_library.h"

enum class render_mode { inside, thread };

struct host_window {
  uint64_t id = 0;      // as given to HBQ_Startup
  std::string text;     // the payload handed to HBQ_Startup: never printed
  std::string out;      // where its last frame goes
  std::mutex fb_lock;   // guards fb
  std::vector<uint32_t> fb;  // B, G, R, X bytes per pixel; rows top-down
  std::atomic<int64_t> frames{0};  // renders after a frameReady
  int64_t frames_at_reregistration = -1;  // main thread only; -1: not re-registered
  int senders = 0;                   // texts registered with, one per sender (main thread only)
  int64_t frames_at_last_sender = 0;  // frames when the last one was registered (main thread)
};

struct host_figures {
  int64_t frames = 0;
  double seconds = 0;  // from the first render to the last
  int windows = 0;
};

class window_set {
 public:
  // The one set: frameReady carries no pointer of ours.
  static window_set& instance();

  // Before any window: the exports, how to render, the framebuffer's size, and a region of
  // boxes x boxes covering it.
  void configure(const plugin_library& api, render_mode mode, int width, int height, int boxes,
                 const std::string& host);
  // Registers a window (new, or with a new text); false when the host shows enough windows.
  bool register_window(uint64_t id, const std::string& text, const std::string& out);
  // Shuts the window down and registers it again (main thread).
  void reregister(host_window* w);
  // Every window, in registration order.
  std::vector<host_window*> windows();
  // HBQ_Shutdown of every window, then the render thread stops: no frame changes afterwards.
  void shut_down_all();
  host_figures figures();

 private:
  static void frame_ready(uint64_t id);
  host_window* find(uint64_t id);
  void render(host_window* w);
  void render_loop();

  plugin_library m_api;
  render_mode m_mode = render_mode::inside;
  int m_width = 0, m_height = 0;
  std::string m_host;
  std::vector<hbq_box> m_boxes;

  std::mutex m_lock;  // guards what follows
  std::condition_variable m_wake;
  std::map<uint32_t, std::unique_ptr<host_window>> m_windows;  // by the id's low 32 bits
  std::vector<host_window*> m_order;
  std::vector<host_window*> m_pending;  // for the render thread
  bool m_stop = false;
  std::thread m_render_thread;
};

// The window's figures line at the end of a run ("window 0x...: frames rendered ...", no newline),
// for a last frame of width x height with non_black such pixels, written to the window's out
// file or not.
std::string window_report_line(const host_window& w, int width, int height, long long non_black,
                               bool written);

// boxes x boxes boxes covering a width x height framebuffer (1 <= boxes <= both sides).
std::vector<hbq_box> grid_region(int width, int height, int boxes);
