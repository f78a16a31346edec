// The auto-reset event of the Linux layer, under Event (platform/sync.h, beside Mutex). Each
// deliverable links its own copy (static archive).
#pragma once

#include <pthread.h>

namespace zyk::platform {

// Auto-reset event: set() with nobody waiting stays latched and ends the next wait at once; a
// wait that returns because of a set clears it; one set releases at most one waiter.
class AutoResetEvent {
 public:
  static constexpr long kInfinite = -1;

  AutoResetEvent();
  ~AutoResetEvent();
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  void set();
  // Waits at most ms milliseconds (kInfinite or any negative value: no limit). True when the
  // event was set, false on time-out.
  bool wait(long ms = kInfinite);

 private:
  pthread_mutex_t m_mutex;
  pthread_cond_t m_cond;  // on CLOCK_MONOTONIC
  bool m_signalled = false;
};

}  // namespace zyk::platform
