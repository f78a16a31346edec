// Poller: a wait set of descriptors plus a wake (epoll and an event counter). One thread waits;
// add, modify and remove are for that thread too (or before it starts), wake() is for any thread.
// Not copyable; the owner closes it (or its destructor does) once no thread waits on it.
#pragma once

#include <cstdint>

namespace zyk::platform {

class Poller {
 public:
  // What one wait reports of one descriptor. data is what the descriptor was added with; nullptr
  // stands for the wake, which the wait has already consumed.
  struct Event {
    void* data;
    bool readable;  // input, an error or a hang-up: the next read tells which
    bool writable;
  };

  Poller() = default;
  ~Poller() { close(); }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Makes the wait set and its wake. False with errno set, nothing left open; true at once when
  // already open.
  bool open();
  bool is_open() const { return m_wait_fd >= 0; }
  void close();

  // Watches fd for input (and for room to write with writable), reported with data (not
  // nullptr). False with errno set, e.g. for a descriptor that cannot be watched (a regular file).
  bool add(int fd, void* data, bool writable = false);
  bool modify(int fd, void* data, bool writable);
  bool remove(int fd);

  // Ends the current or next wait (a wake given while nobody waits stays pending). Several wakes
  // before a wait count as one.
  void wake();

  // Waits until a descriptor is ready, a wake is given or timeout_ns passes (negative: no limit),
  // to the nanosecond where the kernel allows it (else rounded up to milliseconds). Returns the
  // events stored in events (0 on time-out), or -1 with errno set (EINTR included).
  int wait(Event* events, int max_events, int64_t timeout_ns);

 private:
  int m_wait_fd = -1;
  int m_wake_fd = -1;
};

}  // namespace zyk::platform
