#include "overload/core/async_readback.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/log.h"
#include "common/zyk_common.h"
#include "overload/core/gl_api.h"
#include "overload/core/readback.h"
#include "overload/core/readback_worker.h"
#include "platform/sync.h"

static const zyk::log vlog("overload.async_readback");

namespace {

enum class forced { none, on, off };

forced forced_mode() {
  static const forced mode = [] {
    char value[8];
    if (zyk_env_lookup("ZYK_ASYNC_READBACK", value, sizeof value) < 0) return forced::none;
    return strcmp(value, "1") == 0 ? forced::on : strcmp(value, "0") == 0 ? forced::off
                                                                          : forced::none;
  }();
  return mode;
}

// Contexts an application makes over its life; a context beyond them reads synchronously.
constexpr size_t kMaxContexts = 256;

Mutex& table_lock() {
  static Mutex& lock = *new Mutex;
  return lock;
}

// Records are never removed (a destroyed context's address may come back: see below).
std::unordered_map<GLXContext, context_readback*>& table() {
  static auto& map = *new std::unordered_map<GLXContext, context_readback*>;
  return map;
}

// The asynchronous way shows every frame one frame later: it is kept only for a clear gain.
constexpr double kAsyncGainNeeded = 0.9;

double median(double* values, int n) {
  std::sort(values, values + n);
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool system_has_buffers() {
  return gl.BindBuffer && gl.GenBuffers && gl.DeleteBuffers && gl.IsBuffer && gl.BufferData &&
         gl.MapBuffer && gl.UnmapBuffer;
}

}  // namespace

readback_mode context_readback::next_mode() const {
  if (m_worker_failed) return readback_mode::sync;
  if (forced_mode() == forced::on) return readback_mode::async;
  if (m_chosen) return m_choice;
  return m_warm_up_count < kWarmUpFrames || m_sync_count < kTrialFrames ? readback_mode::sync
                                                                         : readback_mode::async;
}

void context_readback::record_time(readback_mode mode, double ms) {
  if (m_chosen || forced_mode() != forced::none) return;
  if (m_warm_up_count < kWarmUpFrames) {
    ++m_warm_up_count;
    return;
  }
  if (mode == readback_mode::sync) {
    if (m_sync_count < kTrialFrames) m_sync_ms[m_sync_count++] = ms;
    return;
  }
  if (m_async_count <= kTrialFrames) m_async_ms[m_async_count++] = ms;
  if (m_async_count <= kTrialFrames) return;
  const double sync = median(m_sync_ms, kTrialFrames);
  const double async = median(m_async_ms + 1, kTrialFrames);
  m_chosen = true;
  m_choice = async < sync * kAsyncGainNeeded ? readback_mode::async : readback_mode::sync;
  vlog.trace(
      "read-back of context %p: %s (median capture time %.2f ms synchronous, %.2f ms "
      "asynchronous, over %d frames each)\n",
      static_cast<void*>(m_context),
      m_choice == readback_mode::async ? "asynchronous" : "synchronous", sync, async, kTrialFrames);
}

bool context_readback::ensure_worker(thread_gl_state& state) {
  if (m_worker_failed) return false;
  if (handoff_prepared(m_slot)) return true;
  if (handoff_prepare(m_slot, state.display, m_context)) return true;
  m_worker_failed = true;
  m_chosen = true;
  m_choice = readback_mode::sync;
  vlog.always(
      "HBQ: read-back of context %p: synchronous (no context sharing its objects could be "
      "made to hand on a frame left waiting)\n",
      static_cast<void*>(m_context));
  return false;
}

bool context_readback::take_pending(GLuint* buffer, frame_meta* meta) {
  return handoff_take(m_slot, buffer, meta);
}

void context_readback::drop_pending() { handoff_drop(m_slot); }

void context_readback::read_frame(readback_scope& scope, const frame_meta& meta) {
  const int b = m_next;
  m_next = (m_next + 1) % kBuffers;
  const size_t bytes = static_cast<size_t>(meta.rect.w) * static_cast<size_t>(meta.rect.h) * 4;
  // A buffer keeps its size while the window keeps its own; a new size re-makes its storage. The
  // pending frame of the old size has been handed on whole before.
  scope.read_into_buffer(m_buffers[b], &m_capacity[b], bytes, meta.rect.w, meta.rect.h);
  // The worker waits on the fence from its own context: only a flush makes it signal there.
  const GLsync fence = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  real_gl.glFlush();
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::milliseconds hold = worker_hold(now - m_last_read);
  m_last_read = now;
  // Without a fence the worker cannot know when the pixels are there: the application's next GL
  // call hands the frame on, as it always may.
  handoff_post(m_slot, m_buffers[b], fence, meta,
               fence ? now + hold : std::chrono::steady_clock::time_point::max());
}

std::chrono::milliseconds worker_hold(std::chrono::steady_clock::duration since_previous) {
  constexpr std::chrono::milliseconds kMinHold{20}, kMaxHold{100};
  const auto twice = std::chrono::duration_cast<std::chrono::milliseconds>(2 * since_previous);
  return std::min(std::max(twice, kMinHold), kMaxHold);
}

context_readback* readback_of_current(thread_gl_state& state, bool make) {
  if (forced_mode() == forced::off || !state.current_context) return nullptr;
  context_readback* record = nullptr;
  {
    std::lock_guard<Mutex> hold(table_lock());
    auto it = table().find(state.current_context);
    if (it != table().end()) {
      record = it->second;
    } else {
      if (!make || table().size() >= kMaxContexts) return nullptr;
      if (context_version(state) < 21 || !system_has_buffers()) return nullptr;
      record = new context_readback;
      record->m_context = state.current_context;
      record->m_slot = handoff_slot_new();
      table()[state.current_context] = record;
    }
  }
  // Only a buffer that has been bound counts as one for glIsBuffer.
  const int used = record->m_capacity[0] != 0 ? 0 : 1;
  if (record->m_capacity[used] != 0 && !gl.IsBuffer(record->m_buffers[used])) {
    // A context made at a destroyed one's address: its buffers, its pending frame and its
    // timings went with the old context.
    handoff_forget(record->m_slot);
    const GLXContext context = record->m_context;
    handoff_slot* const slot = record->m_slot;
    *record = context_readback{};
    record->m_context = context;
    record->m_slot = slot;
  }
  if (record->m_buffers[0] == 0) {
    if (!make) return nullptr;
    gl.GenBuffers(context_readback::kBuffers, record->m_buffers);
  }
  return record;
}
