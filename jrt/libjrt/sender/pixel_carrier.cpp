#include <cstdio>

#include "common/log.h"
#include "common/zyk_common.h"
#include "jrt/libjrt/sender/sender_types.h"
#include "platform/sync.h"

static const zyk::log vlog("jrt.sender.pixel_carrier");

namespace {

// Waiters sleep on the state word directly and one call wakes them all, with no lock to take
// again on waking (a condition variable's mutex would make them queue).
void futex_wait(std::atomic<int>& state, int value) { zyk::platform::wait_on_word(state, value); }

void futex_wake_all(std::atomic<int>& state) { zyk::platform::wake_word_waiters(state); }

}  // namespace

pixel_carrier::~pixel_carrier() {
  for (output& out : m_outputs) {
    if (out.data && out.free_fn) out.free_fn(out.data);
  }
  if (m_pixels && m_free) m_free(m_pixels);
}

bool pixel_carrier::make(int stream, CompressPatch_fn compress) {
  int expected = kNotBegun;
  if (!m_state[stream].compare_exchange_strong(expected, kMaking, std::memory_order_acquire)) {
    return false;
  }
  output& out = m_outputs[stream];
  if (width > 0 && rows > 0) {
    void* data = nullptr;
    jrt_free_fn free_fn = nullptr;
    int size = 0;
    int word = 0;
    if (!compress(m_pixels, int(JRT_BPP), width, rows, &data, &free_fn, &size, &word,
                  &stream_params[stream])) {
      // The application draws on: this stream of the stripe is not sent (to any viewer, as they
      // all share the one output). A codec that fails may fail on every stripe.
      vlog.every_second().always("HBQ: Compression encoder returns error\n");
      vlog.every_second().warn(__LINE__, "CompressPatch failure");
      out.failed = true;
      data = nullptr;
      size = 0;
    }
    out.data = data;
    out.length = size;
    out.codec_param = word;
    out.free_fn = data != m_pixels ? free_fn : nullptr;
  }
  if (m_state[stream].exchange(kMade, std::memory_order_acq_rel) == kAwaited) {
    futex_wake_all(m_state[stream]);
  }
  return true;
}

const pixel_carrier::output& pixel_carrier::output_of(int stream, CompressPatch_fn compress) {
  if (m_state[stream].load(std::memory_order_acquire) != kMade && !make(stream, compress)) {
    if (frame_stripes) {
      for (const std::weak_ptr<pixel_carrier>& other : *frame_stripes) {
        if (m_state[stream].load(std::memory_order_acquire) == kMade) break;
        const std::shared_ptr<pixel_carrier> sibling = other.lock();
        if (sibling && sibling.get() != this) sibling->make(stream, compress);
      }
    }
    for (int s = m_state[stream].load(std::memory_order_acquire); s != kMade;
         s = m_state[stream].load(std::memory_order_acquire)) {
      if (s == kMaking && !m_state[stream].compare_exchange_strong(s, kAwaited)) continue;
      futex_wait(m_state[stream], kAwaited);
    }
  }
  return m_outputs[stream];
}
