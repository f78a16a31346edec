#include "jrt/libjrt/sender/link_service.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "common/log.h"
#include "platform/clock.h"
#include "platform/poller.h"

static const zyk::log vlog("jrt.sender.link_service");

namespace {

constexpr size_t kLinksPerWriter = 16;
// A writer with no deadline sleeps until a socket or a wake calls; with one, at most this long.
constexpr int64_t kLongestSleepNs = int64_t(60) * 1000000000;

double thread_clock_ms(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return 0;
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

}  // namespace

struct link_service::writer {
  zyk::platform::Poller poller;  // its sockets, and a wake while the writer sleeps

  std::mutex lock;
  std::condition_variable finished;  // a slot is done
  std::vector<std::shared_ptr<slot>> added;  // to be served
  std::vector<std::shared_ptr<slot>> woken;  // their link has work
  bool sleeping = false;
  bool signalled = false;  // the event was written since the writer last slept
  size_t links = 0;        // slots added and not yet done
  bool running = false;
  zyk::platform::Thread thread;
  clockid_t clock{};
  bool clock_set = false;  // clock is the running thread's
  double cpu_done_ms = 0;  // of its threads that ended

  // The writer's own (its thread only).
  std::vector<std::shared_ptr<slot>> served;

  // Under lock: new work was listed; the thread, if it sleeps, is told once.
  void rouse() {
    if (!sleeping || signalled) return;
    signalled = true;
    poller.wake();
  }

  void wake(const std::shared_ptr<slot>& s) {
    std::lock_guard<std::mutex> hold(lock);
    if (!s->queued && !s->done) {
      s->queued = true;
      woken.push_back(s);
    }
    rouse();
  }
};

link_service::link_service(int writers, int64_t (*clock)(), fault_fn fault)
    : m_clock(clock ? clock : zyk::platform::monotonic_ticks), m_fault(fault) {
  for (int i = 0; i < std::max(1, writers); ++i) m_writers.push_back(std::make_unique<writer>());
}

link_service::~link_service() {
  for (auto& w : m_writers) {
    w->thread.join();
    w->poller.close();
  }
}

// Under m_lock. Descriptors that could not be made are tried again for the next receiver (a
// process out of descriptors may have some again).
bool link_service::ready(writer& w) {
  if (w.poller.is_open()) return true;
  const bool refused = m_fault && m_fault(sender_fault::writer_descriptors);
  if (refused) errno = EMFILE;
  if (!refused && w.poller.open()) return true;
  vlog.every_second().warn(__LINE__, "cannot make a writer's event descriptors; receiver refused");
  return false;
}

std::shared_ptr<link_service::slot> link_service::attach(sender_loop& loop) {
  writer* chosen = nullptr;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<size_t> links;
    for (auto& w : m_writers) {
      std::lock_guard<std::mutex> count(w->lock);
      links.push_back(w->links);
    }
    // Each writer added costs its own wake-ups per frame: another one is taken on only when the
    // ones in use serve kLinksPerWriter links each.
    size_t total = 0;
    for (size_t n : links) total += n;
    const size_t usable = std::min(m_writers.size(), 1 + total / kLinksPerWriter);
    size_t fewest = SIZE_MAX;
    for (size_t i = 0; i < usable; ++i) {
      if (links[i] < fewest) {
        fewest = links[i];
        chosen = m_writers[i].get();
      }
    }
    if (!ready(*chosen)) return nullptr;
    std::lock_guard<std::mutex> count(chosen->lock);
    ++chosen->links;  // counted from now, so the next link goes elsewhere
  }
  auto s = std::make_shared<slot>(loop, *chosen);
  std::weak_ptr<slot> weak = s;
  loop.link().set_wake([weak] {
    if (const std::shared_ptr<slot> live = weak.lock()) live->w.wake(live);
  });
  return s;
}

void link_service::serve(const std::shared_ptr<slot>& s) {
  writer& w = s->w;
  std::unique_lock<std::mutex> hold(w.lock);
  w.added.push_back(s);
  if (!w.running) {
    w.thread.join();  // the thread that ended with the writer's last link, if any
    w.running = true;
    w.sleeping = false;
    w.signalled = false;
    const bool refused = m_fault && m_fault(sender_fault::writer_thread);
    if (refused || !w.thread.start([this, &w] {
          run(w);
          return 0;
        })) {
      // Only this receiver goes: its loop is finished here, as its writer would have.
      vlog.every_second().warn(__LINE__, "cannot start a writer thread; receiver let go");
      w.running = false;
      w.added.erase(std::find(w.added.begin(), w.added.end(), s));
      --w.links;
      s->done = true;
      hold.unlock();
      s->loop.finish();
      return;
    }
  } else {
    w.rouse();
  }
  w.finished.wait(hold, [&] { return s->done; });
}

double link_service::cpu_ms() const {
  double total = 0;
  for (const auto& w : m_writers) {
    std::lock_guard<std::mutex> hold(w->lock);
    total += w->cpu_done_ms;
    if (w->running && w->clock_set) total += thread_clock_ms(w->clock);
  }
  return total;
}

void link_service::take_turn(writer& w, const std::shared_ptr<slot>& s) {
  sender_loop& loop = s->loop;
  const int fd = loop.link().tcp_socket;
  if (!s->registered) {
    // A descriptor epoll cannot watch (no socket, in tests) still gets its turns from its wakes
    // and times; its end then shows in a turn's read.
    if (w.poller.add(fd, s.get())) s->registered = true;
  }
  const sender_loop::wants next = loop.turn(s->readable || !s->registered);
  s->readable = false;
  if (next.ended) {
    if (s->registered) w.poller.remove(fd);
    loop.finish();
    w.served.erase(std::find(w.served.begin(), w.served.end(), s));
    std::lock_guard<std::mutex> hold(w.lock);
    s->done = true;
    --w.links;
    w.finished.notify_all();
    return;
  }
  if (s->registered && next.writable != s->watching_out) {
    w.poller.modify(fd, s.get(), next.writable);
    s->watching_out = next.writable;
  }
  s->deadline_ns = next.deadline_ns;
}

void link_service::run(writer& w) {
  {
    std::lock_guard<std::mutex> hold(w.lock);
    pthread_getcpuclockid(pthread_self(), &w.clock);
    w.clock_set = true;
  }
  constexpr int kEvents = 64;
  zyk::platform::Poller::Event events[kEvents];
  std::vector<std::shared_ptr<slot>> turns;
  for (;;) {
    turns.clear();
    {
      std::lock_guard<std::mutex> hold(w.lock);
      for (auto& s : w.added) {
        w.served.push_back(s);
        turns.push_back(s);
      }
      w.added.clear();
      for (auto& s : w.woken) {
        s->queued = false;
        turns.push_back(s);
      }
      w.woken.clear();
      if (w.served.empty()) {
        // The last link is finished: the thread ends; the next link starts another.
        w.running = false;
        w.clock_set = false;
        w.cpu_done_ms += thread_clock_ms(w.clock);
        return;
      }
    }
    const int64_t now = m_clock();
    for (auto& s : w.served) {
      if (s->deadline_ns != 0 && s->deadline_ns <= now) {
        s->readable = true;  // a stall check reads what is there
        if (std::find(turns.begin(), turns.end(), s) == turns.end()) turns.push_back(s);
      }
    }
    for (auto& s : turns) {
      if (!s->done) take_turn(w, s);
    }

    // Sleep until a socket, a wake or the nearest time calls.
    int64_t nearest = 0;
    for (auto& s : w.served) {
      if (s->deadline_ns != 0 && (nearest == 0 || s->deadline_ns < nearest)) {
        nearest = s->deadline_ns;
      }
    }
    // To the nanosecond: pacing deadlines are a few milliseconds apart, and a timeout rounded up
    // to whole milliseconds would stretch every gap.
    int64_t timeout_ns = -1;
    if (nearest != 0) {
      const int64_t left = nearest - m_clock();
      timeout_ns = std::clamp<int64_t>(left, 0, kLongestSleepNs);
    }
    {
      std::lock_guard<std::mutex> hold(w.lock);
      if (w.served.empty() && w.added.empty()) continue;  // the thread ends at the top
      // With new work waiting the sockets are still looked at, without sleeping: links that wait
      // for their receiver get their turns while others keep being woken.
      if (!w.added.empty() || !w.woken.empty()) {
        timeout_ns = 0;
      } else {
        w.sleeping = true;
      }
    }
    const int n = w.poller.wait(events, kEvents, timeout_ns);
    {
      std::lock_guard<std::mutex> hold(w.lock);
      w.sleeping = false;
      w.signalled = false;
      for (int i = 0; i < n; ++i) {
        auto* ready = static_cast<slot*>(events[i].data);
        if (ready == nullptr) continue;  // the wake, consumed by the wait
        for (auto& s : w.served) {
          if (s.get() != ready) continue;
          if (events[i].readable) s->readable = true;
          if (!s->queued) {
            s->queued = true;
            w.woken.push_back(s);
          }
        }
      }
    }
  }
}
