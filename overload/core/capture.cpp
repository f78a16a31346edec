#include "overload/core/capture.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/buffer_pool.h"
#include "common/log.h"
#include "common/zyk_common.h"
#include "jrt/libjrt/sender/frame_sender.h"
#include "overload/core/async_readback.h"
#include "overload/core/drawable_size.h"
#include "overload/core/gl_api.h"
#include "overload/core/host_redraw.h"
#include "overload/core/interception_settings.h"
#include "overload/core/readback.h"
#include "overload/core/readback_worker.h"
#include "overload/core/single_sign_on.h"
#include "overload/core/test_bridge.h"
#include "overload/core/x_queries.h"
#include "platform/sync.h"

static const zyk::log vlog("overload.capture");

namespace {

Mutex& first_use_lock() {
  static Mutex& lock = *new Mutex;
  return lock;
}

bool g_first_use_pending = true;  // under first_use_lock
int32_t g_root_width = 0;         // written once under first_use_lock, before any capture
int32_t g_root_height = 0;

std::atomic<uint64_t> g_captures{0}, g_real_swaps{0}, g_frames_read{0};

// With ZYK_TEST_CAPTURE_COUNTS set, every capture ends with a line of the counts on the standard
// error stream (test programs end with _exit, so exit handlers cannot tell them).
bool g_print_counts = false;  // written once under first_use_lock, before any capture

void print_counts() {
  const capture_counts c = capture_counts_now();
  vlog.always("capture counts: captures %" PRIu64 " real swaps %" PRIu64 " frames read %" PRIu64
              " round trips %" PRIu64 "\n",
              c.captures, c.real_swaps, c.frames_read, x_queries::round_trips());
}

void set_up_process(uint32_t window) {
  x_queries::get_root_size(window, &g_root_width, &g_root_height);
  const std::string title = x_queries::window_title(window);
  const int mini_port = setup_single_sign_on();
  sender_init(title.c_str(), mini_port, [](uint32_t window) {
    client_rect rect{};
    x_queries::get_client_rect(window, &rect);  // a failed query leaves it empty
    return rect;
  });
  start_test_bridge();
  char value[4];
  g_print_counts = zyk_env_lookup("ZYK_TEST_CAPTURE_COUNTS", value, sizeof value) >= 0;
}

// Visible: viewable, with a non-empty client area that does not lie above or left of the screen.
bool window_visible(const x_queries::window_state& window) {
  const client_rect& r = window.rect;
  return r.w > 0 && r.h > 0 && r.x >= 0 && r.y >= 0 && window.viewable;
}

// The stage is read right after admission: admission happens only there, so a receiver admitted
// by this or any other capture is in the table that the next capture of every window reads.
receiver_stage stage_of(frame_sender& sender) {
  for (const auto& link : *sender.active_receivers()) {
    if (!link->failed()) return receiver_stage::admitted;
  }
  return sender.live_receivers() > 0 || test_bridge_serving() ? receiver_stage::setting_up
                                                              : receiver_stage::none;
}

void track_once(gl_window& record) {
  if (record.tracked) return;
  const char* text = single_sign_on_text();
  if (track_window(record.window, 1, text, static_cast<int>(strlen(text)) + 1)) {
    vlog.trace("tracking window %x\n", record.window);
  } else {
    vlog.always("extension ok, but request to track window %x failed\n", record.window);
  }
  record.tracked = true;
}

// Stripe buffers are recycled: while a viewer watches, each frame's stripes live until they are
// sent, so fresh allocations would grow and trim the heap every frame and fault in megabytes of
// new pages per frame; that page faulting, not the read itself, was most of a frame's capture
// time. Bounded by count alone (enough for several frames of stripes in flight): a stripe is as
// large as its window makes it.
zyk::buffer_pool& stripe_pool() {
  // Never destroyed: the sender may release at exit.
  static zyk::buffer_pool& pool = *new zyk::buffer_pool(32, SIZE_MAX, 64);  // pixels on cache lines
  return pool;
}

}  // namespace

int32_t sampling_of(int32_t subsampling) {
  return subsampling == 1 ? JRT_SAMPLING_420 : subsampling == 4 ? JRT_SAMPLING_444
                                                                : JRT_SAMPLING_422;
}

int32_t mcu_rows_of(int32_t sampling) { return sampling == JRT_SAMPLING_420 ? 16 : 8; }

stripe_plan plan_stripes(int32_t height, int32_t n, int32_t mcu_rows, bool one_mcu_row) {
  stripe_plan plan;
  if (height <= 0) return plan;
  if (one_mcu_row) {
    plan.rows = mcu_rows;
  } else {
    if (n < 1) n = 1;
    if (n > height) return stripe_plan{height, 1, height};
    plan.rows = (height + n - 1) / n;
    if (plan.rows > mcu_rows && plan.rows % mcu_rows != 0) plan.rows -= plan.rows % mcu_rows;
  }
  if (plan.rows >= height) return stripe_plan{height, 1, height};
  plan.count = (height + plan.rows - 1) / plan.rows;
  plan.last_rows = height - (plan.count - 1) * plan.rows;
  return plan;
}

bool first_use(uint32_t window) {
  first_use_lock();
  thread_gl_state& state = thread_state();
  std::lock_guard<Mutex> hold(first_use_lock());
  if (state.first_use_marker) return true;
  vlog.trace("local display %s\n", overload_config.HBQ_LOCAL_DISPLAY);
  state.first_use_marker = true;
  if (g_first_use_pending) {
    g_first_use_pending = false;
    set_up_process(window);
  }
  return true;
}

capture_counts capture_counts_now() {
  capture_counts c;
  c.captures = g_captures.load(std::memory_order_relaxed);
  c.real_swaps = g_real_swaps.load(std::memory_order_relaxed);
  c.frames_read = g_frames_read.load(std::memory_order_relaxed);
  return c;
}

namespace {

// Can come every frame. Outside hand_on, a template: its instances share the one limiter.
void report_no_stripe_memory() {
  vlog.every_second().always("HBQ: no memory for a stripe; frame dropped\n");
}

// Hands on one frame's stripes, bottom stripe first; fill(buffer, first_row, rows) puts the
// frame's rows there. With host_show each stripe is also drawn on the window. A stripe read from
// GL leaves as soon as it is read; a frame already in memory (whole_frame) goes to each receiver
// as one batch.
template <typename Fill>
void hand_on(frame_sender& sender, thread_gl_state& state, const frame_meta& meta, bool host_show,
             bool whole_frame, Fill fill) {
  const client_rect& rect = meta.rect;
  const uint32_t window = meta.record->window;
  std::vector<captured_stripe> frame;
  if (whole_frame) frame.reserve(static_cast<size_t>(meta.plan.count));
  int32_t rows_read = 0;
  for (int32_t i = 0; i < meta.plan.count; ++i) {
    const bool last = i == meta.plan.count - 1;
    const int32_t rows = last ? meta.plan.last_rows : meta.plan.rows;
    void* buffer = stripe_pool().take(static_cast<size_t>(rect.w) * static_cast<size_t>(rows) * 4);
    if (!buffer) {
      report_no_stripe_memory();
      for (const captured_stripe& s : frame) zyk::buffer_pool::release(s.pixels);
      return;
    }
    fill(buffer, rows_read, rows);
    if (host_show) host_redraw_stripe(state, *meta.record, buffer, rows, rows_read, last);

    captured_stripe stripe;
    stripe.window = window;
    stripe.x = rect.x;
    stripe.bottom_row = g_root_height - rect.y - rect.h + rows_read;
    stripe.width = rect.w;
    stripe.rows = rows;
    stripe.client_x = static_cast<uint16_t>(rect.x);
    stripe.client_y = static_cast<uint16_t>(rect.y);
    stripe.client_w = static_cast<uint16_t>(rect.w);
    stripe.client_h = static_cast<uint16_t>(rect.h);
    stripe.pixels = buffer;
    stripe.free_pixels = zyk::buffer_pool::release;
    stripe.params = meta.params;
    stripe.snapshot = meta.snapshot;
    stripe.last = last;
    stripe.sampling = meta.params.sampling;
    if (whole_frame) {
      frame.push_back(stripe);
    } else {
      sender.fan_out_stripe(stripe);
    }
    rows_read += rows;
  }
  if (whole_frame) {
    sender.fan_out_frame(frame, window, rect, meta.snapshot);
  } else {
    sender.send_frame_end(window, rect, meta.snapshot);
  }
  g_frames_read.fetch_add(1, std::memory_order_relaxed);
}

// The frame waiting in the context's pack buffer goes to the viewers, unless the worker has
// handed it on already.
void hand_on_pending(thread_gl_state& state, context_readback& context) {
  GLuint buffer = 0;
  frame_meta meta;
  if (!context.take_pending(&buffer, &meta)) return;
  readback_scope scope(state);
  if (const void* pixels = scope.map(buffer)) {
    hand_on_mapped_frame(meta, pixels);
    scope.unmap();
  }
}

// A swap taken without reading its frame still ends the frame's GL work, as the real swap would
// have: otherwise the frames drawn meanwhile (a hidden window's, frames every receiver skips)
// pile up in the driver, and the first read after them waits for all of them (seconds, once a
// window has been unmapped for a while). finished: the synchronous read's glFinish did it.
bool take_unread(bool finished = false) {
  if (!finished) real_gl.glFinish();
  return true;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

bool take_frame(thread_gl_state& state, gl_window& record) {
  const uint32_t window = record.window;
  first_use(window);
  frame_sender* sender = process_frame_sender();
  if (!sender) {  // no capture (no sender could be made): the real swap shows the frame
    g_real_swaps.fetch_add(1, std::memory_order_relaxed);
    return false;
  }

  settings_snapshot snapshot;
  take_settings_snapshot(&snapshot);
  track_once(record);
  sender->admit_receivers();
  const bool host_show = snapshot.host_show != 0;
  const frame_use use = frame_use_for(stage_of(*sender), host_show);
  context_readback* context = readback_of_current(state, use == frame_use::capture);
  if (use != frame_use::capture) {
    if (context) context->drop_pending();  // nobody (yet) to take it
    if (use == frame_use::finish) return take_unread();
    g_real_swaps.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Host redraw draws the frame on the window at its own swap: it reads synchronously.
  readback_mode mode = context && !host_show ? context->next_mode() : readback_mode::sync;
  if (mode == readback_mode::async && !context->ensure_worker(state)) mode = readback_mode::sync;
  const auto started = std::chrono::steady_clock::now();
  if (context) hand_on_pending(state, *context);
  // Every receiver would skip this frame: neither read back nor shown, as while one watches.
  if (!host_show && sender->spoil_frame(window, snapshot)) return take_unread();

  const bool all_skyrelay = snapshot.udp_active ? sender->all_have_skyrelay() : true;
  frame_meta meta;
  meta.record = &record;
  meta.snapshot = snapshot;
  meta.params.quality = snapshot.image_quality;  // this capture's own copy
  meta.params.sampling = sampling_of(overload_config.HBQ_SUBSAMPLING);
  meta.params.keep_alpha = sender->keep_alpha_wanted() ? 1 : 0;
  const int32_t mcu_rows = mcu_rows_of(meta.params.sampling);

  // The asynchronous read is ordered after the frame's drawing by GL itself.
  if (mode == readback_mode::sync) real_gl.glFinish();
  x_queries::window_state shown;
  x_queries::get_window_state(window, &record.root, &shown);  // a failed query leaves it empty
  const client_rect rect = shown.rect;
  record.rect = rect;

  const bool visible = window_visible(shown);
  sender->announce_geometry(window, g_root_width, g_root_height);
  if (!visible || rect.h == 0) {
    // No frame comes while it shows nothing: the viewers take its last picture away.
    if (record.shown) sender->send_window_hidden(window);
    record.shown = false;
    return take_unread(mode == readback_mode::sync);
  }
  // The size learnt before still holds while the window has it. After real swaps the library
  // has sized the buffers itself: the first frame drawn into buffers of the window's new size is
  // the window's picture (a program that draws only when exposed may draw no other).
  if (!buffers_fit(record, rect.w, rect.h) &&
      !buffers_measured_fit(state, record, rect.w, rect.h)) {
    // Drawn into buffers of another size than the window's: not the window's picture. The
    // buffers follow the window from the next frame on.
    follow_window_size(state, record, false);
    return take_unread(mode == readback_mode::sync);
  }
  // Ahead of its frame, to the viewers told that it showed nothing: all of it shows again.
  // The viewers given all of it keep that region: a new place or size needs a new one.
  if (!record.shown) {
    sender->send_window_shown(window, rect);
  } else {
    sender->send_window_rect(window, rect);
  }
  record.shown = true;
  meta.rect = rect;
  meta.plan =
      plan_stripes(rect.h, snapshot.stripes, mcu_rows, snapshot.udp_active && !all_skyrelay);

  if (mode == readback_mode::async) {
    readback_scope scope(state);
    context->read_frame(scope, meta);
  } else {
    readback_scope scope(state);
    hand_on(*sender, state, meta, host_show, false,
            [&](void* buffer, int32_t first_row, int32_t rows) {
      scope.read(0, first_row, rect.w, rows, buffer);
    });
  }
  if (context && !host_show) context->record_time(mode, ms_since(started));
  return true;
}

}  // namespace

bool capture_frame(thread_gl_state& state, gl_window& record) {
  g_captures.fetch_add(1, std::memory_order_relaxed);
  const bool taken = take_frame(state, record);
  if (g_print_counts) print_counts();
  return taken;
}

void capture_hand_on_pending(thread_gl_state& state) {
  if (!state.current_context || gl.GetCurrentContext() != state.current_context) return;
  context_readback* context = readback_of_current(state, false);
  if (!context) return;
  hand_on_pending(state, *context);
}

bool hand_on_mapped_frame(const frame_meta& meta, const void* mapped) {
  frame_sender* sender = process_frame_sender();
  if (!sender) return false;
  const auto* pixels = static_cast<const char*>(mapped);
  const size_t row_bytes = static_cast<size_t>(meta.rect.w) * 4;
  hand_on(*sender, thread_state(), meta, false, true,
          [&](void* buffer, int32_t first_row, int32_t rows) {
    memcpy(buffer, pixels + static_cast<size_t>(first_row) * row_bytes,
           static_cast<size_t>(rows) * row_bytes);
  });
  if (g_print_counts) print_counts();
  return true;
}
