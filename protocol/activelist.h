// The coordinator's conference registry: one Conference per conference ID, holding at most one
// sender and the viewers waiting for it, with a pairing thread that nominates the longest-waiting
// viewer to the sender at every wake-up (a new member's signal, the end of one of its pairings
// while viewers still wait, the end of any pairing after it passed a viewer over, or every 10 s).
// Wake-ups are counted, not merged: members that join while the thread is busy each get theirs.
//
// Callers enter through Caller::add after their handshake and leave at the end of their reader
// thread. A viewer whose origin may take no data port now (Coord_pairings::ports_held) is passed
// over, a viewer of an origin with fewer pairings in progress goes before the longest waiting,
// and one that waits unnominated past Caller::Limits::unpaired_ms is dropped. The registry
// owns its conferences; a conference refers to Callers but owns none. Lock order: the registry
// lock, then a conference's signal lock, then its list lock, then (inside formulate) the sender's
// composition and write locks. The pairing thread never takes the registry lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/export.h"
#include "platform/sync.h"
#include "protocol/caller.h"

class Conference {
 public:
  // Wake-up interval of the pairing thread when nobody signals.
  static constexpr long kWakeMs = 10000;

  Conference(Caller* first, const std::string& conf_id);
  // Stops the pairing thread and waits for it.
  ~Conference();
  Conference(const Conference&) = delete;
  Conference& operator=(const Conference&) = delete;

  // False for a second sender; a viewer joins the waiting list.
  bool add(Caller* caller);
  void signal(Caller* caller);
  // Takes every occurrence of caller off the waiting list; true when the conference is then empty
  // (no sender, nobody waiting).
  bool drop(Caller* caller);
  // One of this conference's pairings ended: wakes the pairing thread when a sender is there and
  // viewers still wait, so viewers that were already waiting when the sender came pair one after
  // the other instead of one per timer period. Woken by completions only, never by the thread
  // itself, so a sender that completes nothing gets one nomination per viewer that joins while it
  // is there, and the timer's.
  void pairing_ended();
  // Whether its last wake-up passed over a viewer whose origin had no room for a port (and
  // forgets it): a pairing ended anywhere may have made that room.
  bool take_passed_over() { return m_passed_over.exchange(false); }

  size_t waiting();
  bool has_sender();
 private:
  void run();
  // Returns at once while wake-ups are owed, otherwise when the event rings (true) or the timer
  // runs out (false).
  bool wait_for_wake_up();
  // Takes the viewers that waited longer than Caller::Limits::unpaired_ms off the list (list
  // lock held); their cookies, to be hung up on.
  std::vector<uint32_t> take_overdue_locked();

  std::list<Caller*> m_receivers;
  std::atomic<bool> m_passed_over{false};
  // Wake-ups owed by signals and ended pairings, under the signal lock; the event only rings.
  // Never more than the viewers waiting once a cycle has run.
  size_t m_owed = 0;
  std::string m_conf_id;
  bool m_has_sender = false;
  Caller* m_sender = nullptr;
  // Only tested for none: the Caller that signalled may have gone since, so traces use its cookie.
  Caller* m_signaller = nullptr;
  uint32_t m_signaller_cookie = 0;
  Mutex m_list_lock;
  Thread_slot m_thread;
  Mutex m_signal_lock;
  Event m_io_conditional;
};

class ZYK_EXPORT Activelist {
 public:
  Activelist();
  // Frees the map; conferences still in it are left to the end of the process.
  ~Activelist();
  Activelist(const Activelist&) = delete;
  Activelist& operator=(const Activelist&) = delete;

  bool add(const std::string& conf_id, Caller* caller);
  void signal(const std::string& conf_id, Caller* caller);
  bool remove(const std::string& conf_id);
  // Drops a leaving viewer; a conference left empty is removed under the same hold of the lock.
  bool drop_receiver(const std::string& conf_id, Caller* caller);
  // A pairing in conf_id ended, completed or not (see Conference::pairing_ended); nothing when the
  // conference is gone. Called with no other lock held.
  void pairing_ended(const std::string& conf_id);
  // Ends the coordinator connection of the caller that cookie names, if it lives (its reader's
  // exit then takes it out of its conference).
  void hang_up(uint32_t cookie);

  // Caller::add and the reader's exit, made one step each under the registry lock, so a Caller
  // whose connection ends while it is being added is never left behind in a conference.
  bool enter(Caller* caller);
  void leave(Caller* caller);

  // Test hook: the pairing threads' timer period from their next wait on (kWakeMs otherwise).
  static void set_wake_ms(long ms);
  static long wake_ms();

  // For tests and traces.
  bool has(const std::string& conf_id);
  size_t waiting(const std::string& conf_id);
  size_t size();

 private:
  bool remove_locked(const std::string& conf_id);

  Mutex m_lock;
  // Each conference is owned here and destroyed (its pairing thread joined) when it is removed,
  // under m_lock.
  std::map<std::string, std::unique_ptr<Conference>> m_conferences;
};
