/*
 * Implements the thread wrapper over std::thread, keeping the body's result in a shared int so a
 * detached thread still has somewhere to write it. start, move assignment and the destructor all
 * detach any current thread first, and join or detach empties m_state. Free functions cover
 * detached starts, sleeping, kernel thread ids, nice-value priorities and thread-local slots over
 * pthread keys offset by one.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace zyk::platform {

struct Thread::State {
  std::thread thread;
  // Shared with the thread, which may outlive this object when detached.
  std::shared_ptr<int> result = std::make_shared<int>(-1);
};

Thread::Thread() = default;
Thread::~Thread() { detach(); }
Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    detach();
    m_state = std::move(other.m_state);
  }
  return *this;
}

bool Thread::start(std::function<int()> body) {
  detach();
  auto state = std::make_unique<State>();
  try {
    // The lambda holds its own copy of the result pointer, so the int outlives State when the
    // Thread is dropped first.
    state->thread = std::thread([result = state->result, body = std::move(body)] { *result = body(); });
  } catch (const std::system_error&) {
    return false;
  }
  m_state = std::move(state);
  return true;
}

int Thread::join() {
  if (!joinable()) return -1;
  m_state->thread.join();
  // Read only after join, which orders the thread's write before this read.
  int result = *m_state->result;
  m_state.reset();
  return result;
}

void Thread::detach() {
  if (joinable()) m_state->thread.detach();
  m_state.reset();
}

bool Thread::joinable() const { return m_state && m_state->thread.joinable(); }

bool start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void sleep_ms(long ms) {
  // Zero or negative durations return at once without sleeping.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int current_thread_id() { return static_cast<int>(gettid()); }

int current_thread_priority() {
  // getpriority may legitimately return -1: errno tells a failure apart.
  int saved = errno;
  // Cleared so that a failure can be told apart by errno; a real nice value of -1 leaves errno at
  // 0.
  errno = 0;
  int nice_value = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (errno != 0) nice_value = 0;
  errno = saved;
  return nice_value;
}

bool set_current_thread_priority(int nice_value) {
  int saved = errno;
  bool ok = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice_value) == 0;
  errno = saved;
  return ok;
}

bool raise_current_thread_priority() {
  return set_current_thread_priority(current_thread_priority() - 1);
}

unsigned tls_alloc() {
  pthread_key_t key;
  if (pthread_key_create(&key, nullptr) != 0) return 0;
  // Key 0 becomes slot 1, keeping 0 free to mean no slot; the other slot functions subtract the
  // one again.
  return static_cast<unsigned>(key) + 1;
}

void tls_free(unsigned slot) {
  if (slot != 0) pthread_key_delete(static_cast<pthread_key_t>(slot - 1));
}

void* tls_get(unsigned slot) {
  if (slot == 0) return nullptr;
  return pthread_getspecific(static_cast<pthread_key_t>(slot - 1));
}

bool tls_set(unsigned slot, void* value) {
  if (slot == 0) return false;
  return pthread_setspecific(static_cast<pthread_key_t>(slot - 1), value) == 0;
}

}  // namespace zyk::platform
