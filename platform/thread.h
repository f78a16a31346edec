// Threads, priorities and thread-local slots of the Linux layer.
#pragma once

#include <functional>
#include <memory>

namespace zyk::platform {

// A thread with an integer result. Waiting for it is join(); dropping it unwaited (destructor or
// detach()) lets it run on and clean up after itself.
class Thread {
 public:
  Thread();
  ~Thread();
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts body on a new thread. False when no thread could be created (this object then stays
  // empty). A Thread that already runs one is detached first.
  bool start(std::function<int()> body);
  // Waits for the thread and returns its result; -1 when there is no thread.
  int join();
  void detach();
  bool joinable() const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// Starts body on a thread nobody waits for. False when no thread could be created.
bool start_detached(std::function<void()> body);

// Sleeps the calling thread.
void sleep_ms(long ms);

// Kernel thread id of the calling thread.
int current_thread_id();

// Scheduling priority (nice value) of the calling thread; lower runs first.
int current_thread_priority();
// Sets the calling thread's nice value. False when refused (raising priority needs privilege;
// callers ignore the refusal).
bool set_current_thread_priority(int nice_value);
// "Above normal": one step better than the thread's current priority.
bool raise_current_thread_priority();

// Thread-local slots: 0 is "no slot" (the pthread key is stored + 1). Keys are never deleted at
// exit, since threads may still use them while the process ends.
unsigned tls_alloc();
void tls_free(unsigned slot);
void* tls_get(unsigned slot);
bool tls_set(unsigned slot, void* value);

}  // namespace zyk::platform
