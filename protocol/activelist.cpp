// The conference registry and the conferences' pairing threads.
#include "protocol/activelist.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/zyk_common.h"
#include "platform/clock.h"
#include "protocol/callerlist.h"
#include "protocol/coord_pairings.h"
#include "protocol/globals.h"
#include "protocol/messages.h"
#include "protocol/printable.h"

static const zyk::log vlog("protocol.activelist");

namespace {

std::atomic<long> g_wake_ms{Conference::kWakeMs};

// Returns once nobody holds the signal lock: a signal or the destructor that is handing over a
// wake-up (m_signaller set, the event set) has finished it. The event latches, so no wake-up is
// lost without this; it keeps a cycle from starting its wait in the middle of a hand-over.
void wait_out_hand_over(Mutex& signal_lock) { std::lock_guard<Mutex> hand_over(signal_lock); }

}  // namespace

Conference::Conference(Caller* first, const std::string& conf_id) : m_conf_id(conf_id) {
  add(first);
  launch_thread(m_thread, [](void* self) {
    static_cast<Conference*>(self)->run();
    return 0;
  }, this);
}

Conference::~Conference() {
  vlog.trace("destroying conference\n");
  {
    std::lock_guard<Mutex> hold(m_signal_lock);
    g_logmsg.line("signalling conference thread!");
    m_signaller = nullptr;
    m_io_conditional.signal();
  }
  if (m_thread.joinable()) m_thread.join();
}

bool Conference::add(Caller* caller) {
  std::lock_guard<Mutex> hold(m_list_lock);
  if (caller->is_sender()) {
    if (m_has_sender) {
      g_logmsg.line("attempt to add second sender to conference ", m_conf_id, " ignored");
      return false;
    }
    m_has_sender = true;
    m_sender = caller;
  } else {
    m_receivers.push_back(caller);
    // A sender that viewers come to is no idle one.
    if (m_sender) m_sender->place_moved(Coord_place::sender, zyk::platform::monotonic_ticks());
  }
  return true;
}

void Conference::signal(Caller* caller) {
  std::lock_guard<Mutex> hold(m_signal_lock);
  vlog.trace("conference signalling conference thread with caller %x \n", caller->cookie());
  g_logmsg.line("signalling conference thread!");
  m_signaller = caller;
  m_signaller_cookie = caller->cookie();
  ++m_owed;
  m_io_conditional.signal();
}

bool Conference::drop(Caller* caller) {
  std::lock_guard<Mutex> hold(m_list_lock);
  m_receivers.remove(caller);
  vlog.trace("dropping disconnecting receiver from list of receivers\n");
  return !m_has_sender && m_receivers.empty();
}

void Conference::pairing_ended() {
  std::lock_guard<Mutex> signal_hold(m_signal_lock);
  // No signaller yet means the first member's own signal is still to come; none after that means
  // the thread is being stopped, and a wake-up now would not end it any sooner.
  if (!m_signaller) return;
  std::lock_guard<Mutex> list_hold(m_list_lock);
  if (!m_has_sender || m_receivers.empty()) return;
  vlog.trace("pairing ended, %zu viewers waiting: signalling conference thread\n",
             m_receivers.size());
  ++m_owed;
  m_io_conditional.signal();
}

size_t Conference::waiting() {
  std::lock_guard<Mutex> hold(m_list_lock);
  return m_receivers.size();
}

bool Conference::has_sender() {
  std::lock_guard<Mutex> hold(m_list_lock);
  return m_has_sender;
}

// One nomination at most per wake-up, of the viewer that has waited longest. The signal lock is
// taken first and last, so a cycle never starts while a signal or the destructor hands over. The
// nomination is composed under the locks and sent after they are released: a sender that does not
// read must not hold up the registration of anyone else (Activelist::signal waits for the signal
// lock under the registry lock). The sender lives until this thread has been joined.
void Conference::run() {
  while (true) {
    const bool signalled = wait_for_wake_up();
    std::optional<std::pair<uint32_t, std::string>> nomination;  // the viewer's cookie and nickname
    std::vector<uint32_t> overdue;
    Caller* sender = nullptr;
    {
      std::lock_guard<Mutex> signal_hold(m_signal_lock);
      if (!m_signaller) return;
      if (signalled && m_owed == 0) continue;  // a ring whose wake-up an earlier cycle took
      if (m_owed > 0) --m_owed;
      std::lock_guard<Mutex> list_hold(m_list_lock);
      if (!signalled) {
        vlog.trace("run thread timeout m_signaller =%x \n", m_signaller_cookie);
      } else {
        vlog.trace("run thread signalled\n");
        g_logmsg.line("Conference io_conditional signalled. ", "message: ", " INSERT MESSAGE HERE ",
                      "has_sender = ", m_has_sender ? 1 : 0);
      }
      overdue = take_overdue_locked();
      // A viewer leaves the list only under the list lock, so it is alive while it is read here.
      // One whose origin may take no data port now keeps its place for a later wake-up; of the
      // others, the one whose origin holds least (its pairings in progress and its viewers
      // waiting here) goes first, the longest waiting among equals, so a crowd of a few origins
      // waiting ahead, even one that waited for the sender, does not hold back a viewer of another.
      std::unordered_map<uint64_t, int> waiting;
      for (Caller* viewer : m_receivers) {
        ++waiting[coord_pairings().viewer_origin(viewer->peer_origin())];
      }
      auto next = m_receivers.end();
      int fewest = 0;
      for (auto it = m_receivers.begin(); it != m_receivers.end(); ++it) {
        const Peer_origin& origin = (*it)->peer_origin();
        const int ports = coord_pairings().ports_held(origin);
        if (ports < 0) continue;
        const int held = ports + waiting[coord_pairings().viewer_origin(origin)];
        if (next != m_receivers.end() && held >= fewest) continue;
        next = it;
        fewest = held;
      }
      m_passed_over.store(m_has_sender && next != m_receivers.begin());
      if (m_has_sender && next != m_receivers.end()) {
        g_logmsg.line("sender exists and receiver pending ");
        Caller* viewer = *next;
        m_receivers.erase(next);
        viewer->place_moved(Coord_place::pairing, zyk::platform::monotonic_ticks());
        nomination.emplace(viewer->cookie(), viewer->nickname());
        sender = m_sender;
      } else {
        m_owed = 0;  // nobody to nominate: what makes someone so signals again
      }
      m_owed = std::min(m_owed, m_receivers.size());
    }
    // Outside the locks: hanging up takes the viewer's write lock, which a send may hold.
    for (uint32_t cookie : overdue) g_callerlist.hang_up(cookie);
    if (nomination) {
      coord_pairings().nominated(sender->cookie(), nomination->first, m_conf_id);
      sender->reply(kNominate, nomination->first, nomination->second.c_str());
      g_logmsg.line("nominating caller ", cookie_token(nomination->first));
    }
  }
}

bool Conference::wait_for_wake_up() {
  wait_out_hand_over(m_signal_lock);
  {
    std::lock_guard<Mutex> hold(m_signal_lock);
    if (m_owed > 0) return true;
  }
  return m_io_conditional.wait(g_wake_ms.load());
}

std::vector<uint32_t> Conference::take_overdue_locked() {
  std::vector<uint32_t> overdue;
  const int64_t limit_ns = int64_t{Caller::limits().unpaired_ms} * 1000000;
  const int64_t now = zyk::platform::monotonic_ticks();
  for (auto it = m_receivers.begin(); it != m_receivers.end();) {
    if (now - (*it)->m_waiting_since_ns < limit_ns) {
      ++it;
      continue;
    }
    vlog.trace("viewer %08x waited unpaired too long: dropped\n", (*it)->cookie());
    overdue.push_back((*it)->cookie());
    it = m_receivers.erase(it);
  }
  return overdue;
}

Activelist::Activelist() { vlog.trace("activelist constructed\n"); }

Activelist::~Activelist() {
  // Their pairing threads may still use them, and the Callers they name.
  for (auto& entry : m_conferences) entry.second.release();
}

bool Activelist::add(const std::string& conf_id, Caller* caller) {
  std::lock_guard<Mutex> hold(m_lock);
  auto it = m_conferences.find(conf_id);
  if (it == m_conferences.end()) {
    m_conferences.emplace(conf_id, std::make_unique<Conference>(caller, conf_id));
    vlog.trace("adding conference for %s\n", zyk::rdv::printable(conf_id).c_str());
    return true;
  }
  bool added = it->second->add(caller);
  vlog.trace(added ? "adding caller to conference %s\n" : "NOT adding caller to conference %s\n",
             zyk::rdv::printable(conf_id).c_str());
  return added;
}

void Activelist::signal(const std::string& conf_id, Caller* caller) {
  std::lock_guard<Mutex> hold(m_lock);
  auto it = m_conferences.find(conf_id);
  if (it == m_conferences.end()) {
    g_logmsg.line("error: conference ", conf_id, " does not exist");
    return;
  }
  it->second->signal(caller);
  g_logmsg.line("signalling conference ", conf_id);
}

bool Activelist::remove_locked(const std::string& conf_id) {
  auto it = m_conferences.find(conf_id);
  if (it == m_conferences.end()) {
    vlog.trace("no such conference in activelist\n");
  } else {
    m_conferences.erase(it);  // stops its pairing thread and waits for it
  }
  vlog.trace("removed conference %s from active list\n", zyk::rdv::printable(conf_id).c_str());
  return true;
}

bool Activelist::remove(const std::string& conf_id) {
  std::lock_guard<Mutex> hold(m_lock);
  return remove_locked(conf_id);
}

bool Activelist::drop_receiver(const std::string& conf_id, Caller* caller) {
  std::lock_guard<Mutex> hold(m_lock);
  auto it = m_conferences.find(conf_id);
  if (it == m_conferences.end()) return false;
  if (it->second->drop(caller)) remove_locked(conf_id);
  return true;
}

void Activelist::pairing_ended(const std::string& conf_id) {
  std::lock_guard<Mutex> hold(m_lock);
  auto it = m_conferences.find(conf_id);
  if (it != m_conferences.end()) it->second->pairing_ended();
  // The ended pairing's origin may have room again: so may viewers another conference passed over.
  for (auto& [id, conference] : m_conferences) {
    if (id != conf_id && conference->take_passed_over()) conference->pairing_ended();
  }
}

void Activelist::hang_up(uint32_t cookie) { g_callerlist.hang_up(cookie); }

void Activelist::set_wake_ms(long ms) { g_wake_ms.store(ms); }

long Activelist::wake_ms() { return g_wake_ms.load(); }

// Membership changes of one Caller happen under the registry lock, which is recursive, so the
// reader's exit either finds the Caller added (and takes it out) or marks it departed before
// add() can enter it.
bool Activelist::enter(Caller* caller) {
  std::lock_guard<Mutex> hold(m_lock);
  if (caller->m_departed) return true;  // its connection is gone; its service ends at once
  const std::string conf_id = caller->conf_id();
  // Published first: the pairing thread may nominate a viewer as soon as it is on the list, and
  // the answer to that names it.
  g_callerlist.publish(caller->cookie(), conf_id, caller->role(), caller->peer_origin());
  caller->m_waiting_since_ns = zyk::platform::monotonic_ticks();
  // Before it is on the list, where the pairing thread may nominate it at once.
  caller->place_moved(caller->is_sender() ? Coord_place::sender : Coord_place::waiting,
                      caller->m_waiting_since_ns);
  if (!add(conf_id, caller)) {
    g_callerlist.unpublish(caller->cookie());
    caller->m_added.store(0);
    return false;
  }
  caller->m_added_conf = conf_id;
  caller->m_added.store(1);
  signal(conf_id, caller);
  return true;
}

void Activelist::leave(Caller* caller) {
  std::lock_guard<Mutex> hold(m_lock);
  caller->m_departed = true;
  if (!caller->m_added.exchange(0)) return;
  if (caller->is_sender()) {
    remove_locked(caller->m_added_conf);
  } else if (caller->is_viewer()) {
    drop_receiver(caller->m_added_conf, caller);
  }
}

bool Activelist::has(const std::string& conf_id) {
  std::lock_guard<Mutex> hold(m_lock);
  return m_conferences.count(conf_id) != 0;
}

size_t Activelist::waiting(const std::string& conf_id) {
  std::lock_guard<Mutex> hold(m_lock);
  auto it = m_conferences.find(conf_id);
  return it == m_conferences.end() ? 0 : it->second->waiting();
}

size_t Activelist::size() {
  std::lock_guard<Mutex> hold(m_lock);
  return m_conferences.size();
}
