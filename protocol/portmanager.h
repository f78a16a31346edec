// Portmanager: the coordinator's pool of data ports, every port from the coordinator port + 1 up
// to the top port, handed out lowest first and taken back first in, first out. It also settles
// the coordinator port itself, which senders and viewers use to reach the coordinator.
//
// Every port is free, taken (issued to one pairing), cooling (its pairing ended without being
// confirmed: the sender's servicer may still hold it, so it returns only after a delay) or retired
// (a sender could not listen on it; it returns after a longer delay). recycle() only takes back a
// taken port, so a name sent twice or by the wrong party changes nothing.
//
// With a probe set (the coordinator sets one: it runs on the senders' host), a port is tested
// before it is issued and one that another program holds is skipped, and a cooling port returns
// as soon as the probe finds it free once its settling time has passed: a listener left by an
// abandoned pairing is what cooling waits for, and the probe sees it go.
//
// Called by the coordinator's servicer threads and the pairing ledger; only the pool lock is taken,
// never while waiting and never together with another lock.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>

#include "platform/export.h"
#include "platform/sync.h"

class ZYK_EXPORT Portmanager {
 public:
  // How long a port stays out of the pool after its pairing was abandoned, and after a sender
  // reported it in use; and how long a pairing may hold its port before it counts as abandoned.
  // Changed only by tests (set_timing).
  struct Timing {
    long abandoned_ms = 70000;  // above the servicer's 60 s accept, so its listener is gone
    long retired_ms = 120000;
    // A pairing completes in milliseconds; this leaves room for a loaded machine and the sender's
    // second of listen attempts. A caller that takes a port and then idles loses it.
    long pairing_ms = 15000;
    // A cooling port is tested from this long after its pairing ended: longer than a sender's
    // listen attempts (about a second), so a servicer that has not bound it yet has given up.
    long settle_ms = 2000;
  };
  // Whether some program holds port (a listener on it): true when binding it as a sender's
  // listener does fails.
  using Probe = std::function<bool(int port)>;
  static bool port_held(int port);


  // The process's pool: ports from HBQ_COORDINATOR_PORT and HBQ_TOP_PORT, else the services
  // "zykhbq" and "zykhbqtop", else 7200 and 7220.
  Portmanager();
  // A pool over an explicit range (the same rules for a top port not above the coordinator port).
  Portmanager(int coord_port, int top_port);
  ~Portmanager();
  Portmanager(const Portmanager&) = delete;
  Portmanager& operator=(const Portmanager&) = delete;

  int coord_port() const { return m_coord_port; }
  int top_port() const { return m_top_port; }

  // The name of a free port, waiting without limit until one is free. The text stays valid for
  // the life of the pool.
  const char* pop();
  // The name of a free port, or nullptr when none is free now. With a probe, a port that another
  // program holds is passed over (one line a minute says so when the pool runs short).
  const char* try_pop();
  // 1 when name is a taken port of the pool and was put back; 0 otherwise.
  int recycle(const std::string& name);
  // A taken port that a sender could not listen on: out of the pool for Timing::retired_ms.
  bool mark_in_use(const std::string& name);
  bool mark_in_use(const char* name) { return mark_in_use(std::string(name ? name : "")); }
  // A taken port whose pairing ended unconfirmed: back in the pool after Timing::abandoned_ms,
  // or once the probe finds it free after Timing::settle_ms (at once when its sender's listener
  // is known to have been bound, and so will only close).
  bool release_later(const std::string& name, bool listener_bound = false);
  // A cooling port whose sender has since confirmed its pairing: back in the pool now.
  bool return_cooling(const std::string& name);

  // Waits until a port may have become free, at most max_ms (negative: no limit).
  void wait_for_port(long max_ms);

  // Test hook: shortens the delays of ports that are cooling or retired from now on.
  void set_timing(const Timing& timing);
  Timing timing();
  // Tests ports before they are issued and cooling ports before their time (none: no test).
  void set_probe(Probe probe);

  size_t pool_size() const { return m_all.size(); }
  // Free ports now (cooling and retired ports whose delay has passed count as free).
  size_t free_count();

  // The rule of one port, which every change of the pool follows.
  enum class State { free, taken, cooling, retired };
  enum class Port_event {
    issue,           // handed to a pairing: a free port, or one whose delay has passed
    recycle,         // its pairing completed
    cool,            // its pairing ended unconfirmed
    cool_bound,      // the same, its sender's listener known to have been bound: tested at once
    retire,          // a sender could not listen on it
    return_cooling,  // its sender confirmed the pairing after all
    reclaim,         // time passes: a cooling or retired port whose delay has passed is free
    found_free,      // the probe found a cooling port free after its settling time
  };
  struct Port_state {
    State state = State::free;
    int64_t until_ns = 0;  // end of cooling or retirement, monotonic clock
    int64_t test_from_ns = 0;  // cooling: from then on it returns once the probe finds it free
  };
  // The port's state after event at now_ns; none when the event does not apply to it (a name
  // sent twice or by the wrong party changes nothing).
  static std::optional<Port_state> next_state(const Port_state& at, Port_event event, int64_t now_ns,
                                              const Timing& timing);

 private:
  struct Port {
    int number;
    std::string name;
    Port_state at;
  };
  // Applies event to the named port (lock held); false when it does not apply.
  bool apply_locked(const std::string& name, Port_event event);

  void build(int coord_port, int top_port);
  // Moves every cooling or retired port whose time has come back to the free list (lock held).
  void reclaim_locked(int64_t now);
  // Frees every cooling port past its settling time that the probe finds free (lock held).
  void reclaim_tested_locked(int64_t now);
  // Nanoseconds to the next timed return or test, -1 when nothing is timed (lock held).
  int64_t next_return_locked(int64_t now) const;
  const char* take_locked();

  Mutex m_lock;
  Event m_port_freed;
  std::list<Port> m_all;
  std::list<Port*> m_free;
  std::map<std::string, Port*> m_names;
  int m_coord_port = 0;
  int m_top_port = 0;
  Timing m_timing;
  Probe m_probe;
};
