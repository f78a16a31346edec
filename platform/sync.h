// Mutex and Event: the system's lock and signal. Not exported: every deliverable that includes
// this header gets its own copy (the bodies are inline over the platform layer it links).
//
// An Event is used like a condition variable: the signaller changes the shared state under the
// Mutex, then signals; the waiter holds the Mutex, tests the state, and while it cannot go on
// waits with wait_unlocked() and tests again. The event is auto-reset and latches a signal given
// while nobody waits, so a wait may end at once for an earlier change: waiters always test again.
//
// A process-wide lock that threads use is created on first use and never destroyed (exit runs
// destructors while threads still run):  static Mutex& lock = *new Mutex;
#pragma once

#include <pthread.h>

#include <atomic>

#include "platform/lock.h"

namespace zyk::platform {

// A wait on one word, for waiters that must not queue on a lock again when woken (a condition
// variable's mutex would make them): wait_on_word sleeps while word holds expected and may return
// early, so callers test the word again; wake_word_waiters wakes every thread waiting on word.
// Waiters and wakers are threads of this process.
void wait_on_word(std::atomic<int>& word, int expected);
void wake_word_waiters(std::atomic<int>& word);

}  // namespace zyk::platform

class Mutex {
 public:
  Mutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_cs, &attr);
    pthread_mutexattr_destroy(&attr);
    inited = 1;
  }
  // Harmless twice, and on a zero-filled Mutex that was never constructed.
  ~Mutex() {
    volatile unsigned char& flag = inited;  // the compiler may not drop a store in a destructor
    if (flag) {
      pthread_mutex_destroy(&m_cs);
      flag = 0;
    }
  }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // The holder may lock again; each lock needs its unlock.
  void lock() { pthread_mutex_lock(&m_cs); }
  void unlock() { pthread_mutex_unlock(&m_cs); }
  bool try_lock() { return pthread_mutex_trylock(&m_cs) == 0; }

  unsigned char inited = 0;

 private:
  pthread_mutex_t m_cs;
};

class Event {
 public:
  static constexpr long kInfinite = zyk::platform::AutoResetEvent::kInfinite;

  Event() : m_handle(new zyk::platform::AutoResetEvent) {}
  ~Event() {
    delete m_handle;
    m_handle = nullptr;
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void signal() { m_handle->set(); }
  // True when signalled, false when ms milliseconds passed first (kInfinite: no limit).
  bool wait(long ms = kInfinite) { return m_handle->wait(ms); }
  // The condition wait: releases the caller's hold of lock, waits, takes lock again.
  bool wait_unlocked(Mutex& lock, long ms = kInfinite) {
    lock.unlock();
    bool signalled = m_handle->wait(ms);
    lock.lock();
    return signalled;
  }

 private:
  zyk::platform::AutoResetEvent* m_handle;
};
