/*
 * Wraps an epoll set and an eventfd that another thread writes to end a wait early. open creates
 * both and registers the eventfd with a null data pointer. add, modify and remove register
 * descriptors with caller data and read-only or read-write interest. wait turns ready entries into
 * Event records, where null data marks a wake whose counter has already been drained.
 */
#include "platform/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace zyk::platform {
namespace {

constexpr int kMostEvents = 64;

uint32_t interest(bool writable) { return EPOLLIN | (writable ? EPOLLOUT : 0u); }

// epoll_wait with a timeout in nanoseconds (negative: none). A kernel without epoll_pwait2 gets
// the timeout rounded up to whole milliseconds.
int wait_events(int wait_fd, epoll_event* events, int max_events, int64_t timeout_ns) {
  // Shared by all pollers. It is cleared the first time epoll_pwait2 reports ENOSYS, so later
  // calls go straight to epoll_wait. Relaxed order suffices, since a stale true costs only one
  // more failed call.
  static std::atomic<bool> fine_timeouts{true};
  if (fine_timeouts.load(std::memory_order_relaxed)) {
    timespec timeout{};
    timeout.tv_sec = time_t(timeout_ns / 1000000000);
    timeout.tv_nsec = long(timeout_ns % 1000000000);
    const int n =
        epoll_pwait2(wait_fd, events, max_events, timeout_ns < 0 ? nullptr : &timeout, nullptr);
    if (n >= 0 || errno != ENOSYS) return n;
    fine_timeouts.store(false, std::memory_order_relaxed);
  }
  // Rounded up, so a 1,500,000 ns timeout waits 2 ms and never less than asked.
  const int timeout_ms = timeout_ns < 0 ? -1 : int((timeout_ns + 999999) / 1000000);
  return epoll_wait(wait_fd, events, max_events, timeout_ms);
}

}  // namespace

bool Poller::open() {
  if (is_open()) return true;
  const int wait_fd = epoll_create1(EPOLL_CLOEXEC);
  const int wake_fd = wait_fd < 0 ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake
  if (wake_fd >= 0 && epoll_ctl(wait_fd, EPOLL_CTL_ADD, wake_fd, &ev) == 0) {
    m_wait_fd = wait_fd;
    m_wake_fd = wake_fd;
    return true;
  }
  const int error = errno;
  if (wait_fd >= 0) ::close(wait_fd);
  if (wake_fd >= 0) ::close(wake_fd);
  errno = error;
  return false;
}

void Poller::close() {
  if (m_wait_fd >= 0) ::close(m_wait_fd);
  if (m_wake_fd >= 0) ::close(m_wake_fd);
  m_wait_fd = m_wake_fd = -1;
}

bool Poller::add(int fd, void* data, bool writable) {
  epoll_event ev{};
  ev.events = interest(writable);
  ev.data.ptr = data;
  return epoll_ctl(m_wait_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool Poller::modify(int fd, void* data, bool writable) {
  epoll_event ev{};
  ev.events = interest(writable);
  ev.data.ptr = data;
  return epoll_ctl(m_wait_fd, EPOLL_CTL_MOD, fd, &ev) == 0;
}

bool Poller::remove(int fd) { return epoll_ctl(m_wait_fd, EPOLL_CTL_DEL, fd, nullptr) == 0; }

void Poller::wake() {
  const uint64_t one = 1;
  // The eventfd counter adds each write, so many wakes before a wait collapse into one ready
  // event.
  if (write(m_wake_fd, &one, sizeof one) < 0) {
    // A full counter means a wake is pending already.
  }
}

int Poller::wait(Event* events, int max_events, int64_t timeout_ns) {
  epoll_event ready[kMostEvents];
  // At most 64 entries are reported per call. Further ready descriptors stay queued for the next
  // wait.
  const int n = wait_events(m_wait_fd, ready, std::min(max_events, kMostEvents), timeout_ns);
  for (int i = 0; i < n; ++i) {
    void* data = ready[i].data.ptr;
    if (data == nullptr) {
      uint64_t count = 0;
      if (read(m_wake_fd, &count, sizeof count) < 0) {
        // Nothing was pending.
      }
    }
    events[i].data = data;
    // Errors and hang-ups count as both readable and writable, so the owner's next read or write
    // reports them.
    events[i].readable = (ready[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
    events[i].writable = (ready[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0;
  }
  return n;
}

}  // namespace zyk::platform
