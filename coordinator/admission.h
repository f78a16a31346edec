// Admission: how many callers the coordinator serves at once, in all and per peer address. Every
// caller costs a descriptor and two threads until its conversation ends, and nobody needs a key to
// connect, so without a cap idle connections lock everyone out once the descriptors run out.
//
// Remote addresses are capped one by one. This host's callers (any 127/8 address) count together
// under the overall cap only: senders join from here, as do viewers that run on this host, and
// remote callers are turned away while fewer than Limits::local_reserve places are left, so a
// flood from outside cannot keep a sender out. When the overall cap (or the remote share of it)
// is what turns a caller away, the caller may still come in by making room: the servicer drops
// the viewer that has waited longest unpaired, so callers that finished their handshake and idle
// cannot lock everyone else out. Callers that are turned away are reported on one line at most
// every few seconds.
//
// Called by the accept loop (admit) and by the servicer threads as they end (release); one lock.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <map>

#include "platform/sync.h"

class Admission {
 public:
  struct Limits {
    int overall;        // callers at once, local and remote
    int per_address;    // callers at once from one remote address
    int local_reserve;  // places of the overall cap that remote callers never take
  };
  // From the descriptor limit of the process: a few descriptors stay for the listener, the log
  // and the process itself.
  static Limits default_limits();

  explicit Admission(const Limits& limits);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // True when a caller from addr (network order) may be served now; it then counts until
  // release(addr). False: the caller is turned away, and reported when no report was made lately.
  bool admit(in_addr addr);
  // The same; when only the overall cap stands in the way, make_room() is called (without the
  // lock) and, when it made room, the caller is counted in beyond the cap until the caller that
  // makes way has left.
  bool admit(in_addr addr, const std::function<bool()>& make_room);
  void release(in_addr addr);

  // Test hook: other caps from now on (callers already served stay).
  void set_limits(const Limits& limits);
  int served();

 private:
  void report_locked(in_addr addr, int from_address);

  Mutex m_lock;
  Limits m_limits;
  std::map<uint32_t, int> m_per_address;  // remote addresses with callers, host order
  int m_local = 0;
  int m_total = 0;
};

// The coordinator program's admission, with default_limits().
Admission& coordinator_admission();
