#include "overload/core/readback_worker.h"

#include <X11/Xlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "overload/core/gl_api.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A fence follows a read the application has flushed: it signals once the GPU has copied the
// frame. A wait this long means the GPU is gone or hung; the frame is dropped then.
constexpr GLuint64 kFenceWaitNs = 2'000'000'000;

enum class slot_state { empty, waiting, worker_has_it };

}  // namespace

struct handoff_slot {
  // Under the worker's lock.
  slot_state state = slot_state::empty;
  GLuint buffer = 0;
  GLsync fence = nullptr;
  frame_meta meta;
  clock_type::time_point due{};
  // The worker's context for the application context; made and destroyed on the worker thread.
  GLXContext context = nullptr;
  GLXPbuffer pbuffer = 0;
  bool prepared = false;
  handoff_slot* next = nullptr;  // the list of every slot, fixed once published
};

namespace {

// What the application thread asks the worker to make.
struct prepare_request {
  handoff_slot* slot;
  GLXContext share;  // the application's context, current on the waiting application thread
  std::string display_name;
  int screen, config_id, render_type;
  bool direct;
  bool done = false, ok = false;
};

// The worker's state. Its thread is started by the first prepare and runs until the process ends;
// the condition wakes it for a request or a posted frame and wakes waiting application threads
// when it has finished with a frame or a request.
struct worker {
  std::mutex lock;
  std::condition_variable changed;
  std::atomic<handoff_slot*> slots{nullptr};  // every slot ever made (bounded by the context table)
  std::vector<prepare_request*> requests;
  bool started = false;
  bool gone = false;  // forked child: no worker thread
  Display* dpy = nullptr;  // the worker's own X connection, used on its thread only
};

worker* g_worker = new worker;  // never destroyed: exit handlers may run while it waits
std::atomic<uint64_t> g_worker_frames{0};

void release_context(handoff_slot& slot, Display* dpy) {
  if (slot.context) gl.DestroyContext(dpy, slot.context);
  if (slot.pbuffer) gl.DestroyPbuffer(dpy, slot.pbuffer);
  slot.context = nullptr;
  slot.pbuffer = 0;
}

// Worker thread: the shared context and its pbuffer for one request.
bool make_shared_context(worker& w, prepare_request& r, GLXContext share) {
  if (!w.dpy) w.dpy = XOpenDisplay(r.display_name.c_str());
  if (!w.dpy) return false;
  const int wanted[] = {GLX_FBCONFIG_ID, r.config_id, None};
  int n = 0;
  GLXFBConfig* configs = gl.ChooseFBConfig(w.dpy, r.screen, wanted, &n);
  if (!configs) return false;
  const GLXFBConfig config = n > 0 ? configs[0] : nullptr;
  XFree(configs);
  int drawables = 0;
  // A pbuffer of a config that cannot have one is a BadMatch, and X errors end the process.
  if (!config || gl.GetFBConfigAttrib(w.dpy, config, GLX_DRAWABLE_TYPE, &drawables) != Success ||
      !(drawables & GLX_PBUFFER_BIT)) {
    return false;
  }
  handoff_slot& slot = *r.slot;
  release_context(slot, w.dpy);
  const int size[] = {GLX_PBUFFER_WIDTH, 1, GLX_PBUFFER_HEIGHT, 1, None};
  slot.pbuffer = gl.CreatePbuffer(w.dpy, config, size);
  slot.context = slot.pbuffer ? gl.CreateNewContext(w.dpy, config, r.render_type, share,
                                                    r.direct ? True : False)
                              : nullptr;
  if (!slot.context ||
      !real_gl.glXMakeContextCurrent(w.dpy, slot.pbuffer, slot.pbuffer, slot.context)) {
    release_context(slot, w.dpy);
    return false;
  }
  real_gl.glXMakeContextCurrent(w.dpy, None, None, nullptr);
  return true;
}

// Worker thread, the slot its own: waits for the read, hands the frame on, unmaps, and finishes
// its commands so that the application's context sees the buffer unmapped.
void hand_on_waiting(worker& w, handoff_slot& slot) {
  if (!real_gl.glXMakeContextCurrent(w.dpy, slot.pbuffer, slot.pbuffer, slot.context)) return;
  const GLenum waited = gl.ClientWaitSync(slot.fence, GL_SYNC_FLUSH_COMMANDS_BIT, kFenceWaitNs);
  gl.DeleteSync(slot.fence);
  slot.fence = nullptr;
  if (waited == GL_ALREADY_SIGNALED || waited == GL_CONDITION_SATISFIED) {
    gl.BindBuffer(GL_PIXEL_PACK_BUFFER, slot.buffer);
    const void* pixels = gl.MapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY);
    if (pixels) {
      if (hand_on_mapped_frame(slot.meta, pixels)) g_worker_frames.fetch_add(1);
      gl.UnmapBuffer(GL_PIXEL_PACK_BUFFER);
    }
    gl.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  }
  real_gl.glFinish();
  real_gl.glXMakeContextCurrent(w.dpy, None, None, nullptr);
}

void run_worker(worker& w) {
  std::unique_lock<std::mutex> hold(w.lock);
  for (;;) {
    if (!w.requests.empty()) {
      prepare_request* r = w.requests.back();
      w.requests.pop_back();
      // The application thread waits with its context current: it cannot be destroyed now.
      hold.unlock();
      const bool ok = make_shared_context(w, *r, r->share);
      hold.lock();
      r->ok = ok;
      r->done = true;
      w.changed.notify_all();
      continue;
    }
    const clock_type::time_point now = clock_type::now();
    clock_type::time_point next = clock_type::time_point::max();
    handoff_slot* due = nullptr;
    for (handoff_slot* s = w.slots.load(); s; s = s->next) {
      if (s->state != slot_state::waiting) continue;
      if (s->due <= now) {
        due = s;
        break;
      }
      if (s->due < next) next = s->due;
    }
    if (due) {
      due->state = slot_state::worker_has_it;
      hold.unlock();
      hand_on_waiting(w, *due);
      hold.lock();
      due->state = slot_state::empty;
      w.changed.notify_all();
      continue;
    }
    if (next == clock_type::time_point::max()) {
      w.changed.wait(hold);
    } else {
      w.changed.wait_until(hold, next);
    }
  }
}

}  // namespace

handoff_slot* handoff_slot_new() {
  auto* slot = new handoff_slot;
  std::lock_guard<std::mutex> hold(g_worker->lock);
  slot->next = g_worker->slots.load();
  g_worker->slots.store(slot);
  return slot;
}

bool handoff_prepare(handoff_slot* slot, Display* dpy, GLXContext ctx) {
  if (!gl.FenceSync || !gl.ClientWaitSync || !gl.DeleteSync || !dpy || !ctx) return false;
  prepare_request r{slot, ctx, DisplayString(dpy), 0, 0, GLX_RGBA_TYPE,
                    gl.IsDirect(dpy, ctx) != 0};
  if (gl.QueryContext(dpy, ctx, GLX_SCREEN, &r.screen) != Success ||
      gl.QueryContext(dpy, ctx, GLX_FBCONFIG_ID, &r.config_id) != Success) {
    return false;
  }
  gl.QueryContext(dpy, ctx, GLX_RENDER_TYPE, &r.render_type);
  worker& w = *g_worker;
  std::unique_lock<std::mutex> hold(w.lock);
  if (w.gone) return false;
  if (!w.started) {
    w.started = true;
    std::thread([&w] { run_worker(w); }).detach();
  }
  // The worker releases its old context for the slot (if any) before it makes the new one.
  slot->prepared = false;
  w.requests.push_back(&r);
  w.changed.notify_all();
  w.changed.wait(hold, [&] { return r.done; });
  slot->prepared = r.ok;
  return r.ok;
}

bool handoff_prepared(const handoff_slot* slot) {
  std::lock_guard<std::mutex> hold(g_worker->lock);
  return slot->prepared;
}

void handoff_post(handoff_slot* slot, GLuint buffer, GLsync fence, const frame_meta& meta,
                  clock_type::time_point due) {
  std::lock_guard<std::mutex> hold(g_worker->lock);
  slot->buffer = buffer;
  slot->fence = fence;
  slot->meta = meta;
  slot->due = due;
  slot->state = slot_state::waiting;
  g_worker->changed.notify_all();
}

namespace {

// Under the lock: waits until the worker is done with the slot's frame.
void wait_for_worker(std::unique_lock<std::mutex>& hold, handoff_slot* slot) {
  g_worker->changed.wait(hold, [&] { return slot->state != slot_state::worker_has_it; });
}

}  // namespace

bool handoff_take(handoff_slot* slot, GLuint* buffer, frame_meta* meta) {
  std::unique_lock<std::mutex> hold(g_worker->lock);
  wait_for_worker(hold, slot);
  if (slot->state != slot_state::waiting) return false;
  slot->state = slot_state::empty;
  *buffer = slot->buffer;
  *meta = slot->meta;
  gl.DeleteSync(slot->fence);  // the caller's context is current: it is of the same share group
  slot->fence = nullptr;
  return true;
}

void handoff_drop(handoff_slot* slot) {
  GLuint buffer;
  frame_meta meta;
  handoff_take(slot, &buffer, &meta);
}

void handoff_forget(handoff_slot* slot) {
  std::unique_lock<std::mutex> hold(g_worker->lock);
  wait_for_worker(hold, slot);
  // The fence belonged to the old context's objects; they went with it.
  slot->state = slot_state::empty;
  slot->fence = nullptr;
  slot->prepared = false;
}

uint64_t handoff_worker_frames() { return g_worker_frames.load(); }

void handoff_forked_child() {
  worker* parent = g_worker;  // its lock may be held by a thread that is not here: left alone
  g_worker = new worker;
  g_worker->gone = true;
  g_worker->slots.store(parent->slots.load());
  for (handoff_slot* s = g_worker->slots.load(); s; s = s->next) {
    s->state = slot_state::empty;
    s->prepared = false;
  }
}
