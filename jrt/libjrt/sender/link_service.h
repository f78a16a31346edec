// The writers of one frame sender: a few threads that serve every paired receiver's sender loop
// between them. Each writer waits (epoll) on its links' sockets, on their wakes (a message queued
// for a parked loop) and on their times (pacing, stall checks), and gives each link a turn when
// one calls for it. A frame for many receivers then costs a few wake-ups, not one or two per
// receiver, and every write and acknowledgement read is made by a thread that is running anyway.
//
// Links are spread over the writers by count, a further writer taken on per 16 links (each one
// costs wake-ups of its own per frame, and one writer keeps up with 16 receivers). A writer's
// thread starts with its first link and ends when its last one is finished, so a sender without
// receivers holds no thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "jrt/libjrt/sender/sender_loop.h"
#include "platform/thread.h"

class link_service {
 public:
  // writers: how many threads serve the links at most; clock: the loops' clock (their deadlines
  // are on it); fault: what tests make fail (null: nothing).
  link_service(int writers, int64_t (*clock)(), fault_fn fault = nullptr);
  // Every link must be finished (every serve call returned) before.
  ~link_service();
  link_service(const link_service&) = delete;
  link_service& operator=(const link_service&) = delete;

  // A loop's place with one of the writers; its link's wake leads there from now on. Made on the
  // bridge thread before the link can be queued to. Null when the writer's descriptors cannot be
  // made (the system's text and one line are printed): that receiver is refused.
  class slot;
  std::shared_ptr<slot> attach(sender_loop& loop);
  // Serves the slot's loop until its link failed and the loop finished; returns then. A writer
  // thread that cannot be started finishes the loop at once (that receiver is let go).
  void serve(const std::shared_ptr<slot>& s);

  // The writers' threads' CPU time so far, in milliseconds (for benchmarks).
  double cpu_ms() const;

 private:
  struct writer;
  void run(writer& w);
  void take_turn(writer& w, const std::shared_ptr<slot>& s);

  // The writer's epoll and event descriptors, made on its first need; false when they cannot be.
  bool ready(writer& w);

  int64_t (*const m_clock)();
  const fault_fn m_fault;
  std::vector<std::unique_ptr<writer>> m_writers;
  mutable std::mutex m_lock;  // guards the assignment of slots to writers
};

class link_service::slot {
 public:
  slot(sender_loop& loop, writer& w) : loop(loop), w(w) {}
  sender_loop& loop;
  writer& w;
  // The writer's own: what the last turn left.
  bool watching_out = false;
  bool readable = true;  // epoll said so (or a time came) since its last turn; first turn reads
  int64_t deadline_ns = 0;
  bool registered = false;
  // Under the writer's lock.
  bool queued = false;  // on the writer's list of links to turn
  bool done = false;
};
