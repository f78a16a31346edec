/*
 * Supplies futex wrappers on an atomic int and the auto-reset event, a mutex-guarded flag with a
 * condition variable on the monotonic clock. set raises the flag under the mutex and wakes one
 * waiter. wait sleeps until the flag is up or its deadline passes, then lowers the flag, so each
 * set is consumed by a single wait.
 */
#include "platform/lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "platform/sync.h"

namespace zyk::platform {

// The futex calls read the atomic as a plain int, so it must be exactly that int and need no
// hidden lock.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the futex calls take the atomic's own word");

void wait_on_word(std::atomic<int>& word, int expected) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr,
          0);
}

void wake_word_waiters(std::atomic<int>& word) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
          0);
}

AutoResetEvent::AutoResetEvent() {
  pthread_mutex_init(&m_mutex, nullptr);
  // Time-outs are measured on the monotonic clock so a change of the wall clock cannot stretch
  // or cut them.
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&m_cond, &attr);
  pthread_condattr_destroy(&attr);
}

AutoResetEvent::~AutoResetEvent() {
  pthread_cond_destroy(&m_cond);
  pthread_mutex_destroy(&m_mutex);
}

void AutoResetEvent::set() {
  pthread_mutex_lock(&m_mutex);
  m_signalled = true;
  pthread_mutex_unlock(&m_mutex);
  pthread_cond_signal(&m_cond);
}

bool AutoResetEvent::wait(long ms) {
  timespec deadline{};
  if (ms >= 0) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    // Example: ms = 1500 adds 1 s and 500,000,000 ns; if tv_nsec then reaches a full second, the
    // carry below moves it into tv_sec.
    deadline.tv_nsec += (ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  pthread_mutex_lock(&m_mutex);
  // The loop absorbs spurious wake-ups. After a time-out the flag is still read, so a set that
  // lands just then is reported rather than lost.
  while (!m_signalled) {
    if (ms < 0) {
      pthread_cond_wait(&m_cond, &m_mutex);
    } else if (pthread_cond_timedwait(&m_cond, &m_mutex, &deadline) == ETIMEDOUT) {
      break;
    }
  }
  bool signalled = m_signalled;
  m_signalled = false;
  pthread_mutex_unlock(&m_mutex);
  return signalled;
}

}  // namespace zyk::platform
