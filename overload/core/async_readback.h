// Asynchronous read-back: a frame is read into a pixel-pack buffer at its swap and handed on at
// the context's next capture (or when the application next flushes, finishes or changes its
// current context), so the copy overlaps the application's next frame. Per GL context the first
// frames are timed both ways and the faster way is kept; ZYK_ASYNC_READBACK=1 / =0 forces it.
//
// A frame the application leaves waiting (no GL call after its swap) is handed on by the
// read-back worker (readback_worker.h) after a short while; a context for which the worker cannot
// make a shared context reads synchronously.
//
// Used only on the application thread the context is current on; the table of contexts has a
// lock of its own, the record it returns is then the thread's alone while the context stays
// current (GL lets a context be current on one thread at a time). The waiting frame's slot is
// shared with the worker under the worker's lock.
#pragma once

#include <GL/glx.h>

#include <cstddef>
#include <chrono>
#include <cstdint>

#include "jrt/libjrt/sender/live_settings.h"
#include "jrt/libjrt/sender/sender_types.h"
#include "overload/core/capture.h"
#include "overload/core/gl_state.h"

class readback_scope;
struct handoff_slot;

enum class readback_mode { sync, async };

// A frame as read: what handing it on later needs.
struct frame_meta {
  gl_window* record = nullptr;
  client_rect rect{};
  stripe_plan plan{};
  settings_snapshot snapshot{};
  codec_params params{};
};

class context_readback {
 public:
  // The mode of the next frame: forced, still on trial, or chosen.
  readback_mode next_mode() const;
  // The capture's time inside the swap of a frame of that mode; the choice follows the trials.
  void record_time(readback_mode mode, double ms);

  // Makes sure the worker can hand on this context's frames; false (with one line, and the
  // context then reads synchronously for good) when it cannot.
  bool ensure_worker(thread_gl_state& state);
  // The pending frame, now the caller's to map and hand on; false when none waits (the worker
  // has handed it on).
  bool take_pending(GLuint* buffer, frame_meta* meta);
  // Reads the current frame (meta.rect's size) into a free pack buffer; it becomes the pending
  // frame. The pending one must have been taken or dropped first.
  void read_frame(readback_scope& scope, const frame_meta& meta);
  void drop_pending();

 private:
  friend context_readback* readback_of_current(thread_gl_state& state, bool make);
  static constexpr int kBuffers = 2;  // one being read into while the other is handed on
  // Frames timed each way before choosing; the first asynchronous frame has nothing to hand on
  // yet and is not timed.
  static constexpr int kTrialFrames = 8;
  // The first frames a viewer takes carry one-off costs (stripe buffers and pack buffers made,
  // the codecs' first frames): they are read synchronously and not timed.
  static constexpr int kWarmUpFrames = 8;

  GLXContext m_context = nullptr;
  handoff_slot* m_slot = nullptr;  // kept when the record is reset
  GLuint m_buffers[kBuffers] = {};
  size_t m_capacity[kBuffers] = {};
  int m_next = 0;       // the buffer the next frame is read into
  bool m_worker_failed = false;
  std::chrono::steady_clock::time_point m_last_read{};
  double m_sync_ms[kTrialFrames] = {}, m_async_ms[kTrialFrames + 1] = {};
  int m_warm_up_count = 0, m_sync_count = 0, m_async_count = 0;
  bool m_chosen = false;
  readback_mode m_choice = readback_mode::sync;
};

// How long the worker leaves a frame to the application before it hands it on itself, from the
// time since the context's previous frame: twice that interval, so that a program drawing
// steadily takes its own frames, within bounds that keep a pause short.
std::chrono::milliseconds worker_hold(std::chrono::steady_clock::duration since_previous);

// The record of the calling thread's current context; made on first need when make is set. Null
// when the context cannot read asynchronously (before GL 2.1, or the system lacks buffer
// objects), when asynchronous read-back is forced off, or when the table is full.
context_readback* readback_of_current(thread_gl_state& state, bool make);
