/*
 * Keeps three pieces of shared state: a per-thread record reached through one TLS slot, a fixed
 * table of up to 64 window records guarded by one mutex, and a mutex-guarded map from GLXWindow to
 * X window fed by window creation and destruction. The draw-buffer mode is a single relaxed atomic
 * for the whole process.
 */
#include "overload/core/gl_state.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "common/log.h"
#include "overload/core/capture.h"
#include "platform/sync.h"
#include "platform/thread.h"

static const zyk::log vlog("overload.gl_state");

namespace {

unsigned g_state_slot = 0;  // 0: none; allocated at start-up, read without a lock afterwards

// Made with new and never destroyed, so it outlives static destruction at exit; the map and its
// lock follow the same pattern.
Mutex& window_table_lock() {
  static Mutex& lock = *new Mutex;
  return lock;
}

gl_window g_windows[GL_WINDOW_TABLE_SIZE];
int g_window_count = 0;  // under window_table_lock

Mutex& glx_map_lock() {
  static Mutex& lock = *new Mutex;
  return lock;
}
std::unordered_map<GLXWindow, uint32_t>& glx_map() {
  static auto& map = *new std::unordered_map<GLXWindow, uint32_t>;
  return map;
}

std::atomic<GLenum> g_draw_buffer{GL_BACK};

}  // namespace

void gl_state_slot_init() { g_state_slot = zyk::platform::tls_alloc(); }

thread_gl_state& thread_state() {
  // Records are not released when a thread ends (a few bytes per thread).
  auto* state = static_cast<thread_gl_state*>(zyk::platform::tls_get(g_state_slot));
  if (!state) {
    state = new thread_gl_state;
    zyk::platform::tls_set(g_state_slot, state);
  }
  return *state;
}

gl_window* gl_window_lookup(uint32_t window) {
  window_table_lock();
  thread_state();
  first_use(window);
  std::lock_guard<Mutex> hold(window_table_lock());
  for (int i = 0; i < g_window_count; ++i) {
    if (g_windows[i].window == window) return &g_windows[i];
  }
  // Appends only while fewer than 64 records exist. Records are never removed, so a full table
  // stays full and every later new window gets null.
  if (g_window_count == GL_WINDOW_TABLE_SIZE) {
    if (vlog.first_time()) {
      vlog.always("HBQ: window table full (%d windows); window 0x%x is not captured\n",
                  GL_WINDOW_TABLE_SIZE, window);
    }
    return nullptr;
  }
  gl_window& record = g_windows[g_window_count++];
  record = gl_window{};
  record.window = window;
  return &record;
}

void glx_window_created(GLXWindow glx_window, Window window) {
  std::lock_guard<Mutex> hold(glx_map_lock());
  glx_map()[glx_window] = static_cast<uint32_t>(window);
}

void glx_window_destroyed(GLXWindow glx_window) {
  std::lock_guard<Mutex> hold(glx_map_lock());
  glx_map().erase(glx_window);
}

uint32_t x_window_of(GLXDrawable drawable) {
  std::lock_guard<Mutex> hold(glx_map_lock());
  auto it = glx_map().find(drawable);
  // A drawable missing from the map is taken to be an X window already, so a plain Window given to
  // make-current keeps its own id.
  return it == glx_map().end() ? static_cast<uint32_t>(drawable) : it->second;
}

GLenum current_draw_buffer() { return g_draw_buffer.load(std::memory_order_relaxed); }
void set_current_draw_buffer(GLenum mode) { g_draw_buffer.store(mode, std::memory_order_relaxed); }
