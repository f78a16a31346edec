// Admission: how many callers the coordinator serves at once, in all and per origin. Every caller
// costs a descriptor and two threads until its conversation ends, and nobody needs a key to
// connect, so without caps idle connections lock everyone out once the descriptors run out.
//
// An origin (zyk::place::origin_of) is a remote address, or on this host the user owning the
// caller's socket: senders join from here, as do viewers that run on this host, and every local
// user can call from every loopback address. Each origin has a cap of its own, and remote callers
// never take the last Limits::local_reserve places, so a flood from outside cannot keep a sender
// out. When an origin's cap or the overall cap stands in the way, a caller makes way for the
// newcomer as coord_places::choose decides (the origin holding most, local or remote, then the
// least useful stage); it is hung up on and counts until its servicer has ended. A caller that
// leaves leaves its age to the next caller of its origin for a short while, so a crowd that calls
// again does not start young. Callers that are turned away are reported on one line at most every
// few seconds.
//
// Called by the accept loop (admit) and by the servicer threads as they end (release); one lock.
// The registry moves each place's stage on (Coord_place) without it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <random>

#include "platform/sync.h"
#include "protocol/callerlist.h"
#include "protocol/shared_place.h"

class Admission {
 public:
  // A local user's callers are its applications' senders and its own viewers, which may be
  // hundreds on a busy host: a third of the overall cap, so two such users and the remote
  // callers still find room beside one user's crowd.
  static constexpr int kPerLocalUser = 256;
  struct Limits {
    int overall;        // callers at once, local and remote
    int per_address;    // callers at once from one remote address
    int local_reserve;  // places of the overall cap that remote callers never take
    int per_local_user = kPerLocalUser;  // callers at once of one user of this host
  };
  // From the descriptor limit of the process: a few descriptors stay for the listener, the log
  // and the process itself.
  static Limits default_limits();

  using Ticket = std::shared_ptr<Coord_place>;
  // hang_up ends the caller a cookie names (the coordinator's registry's, when not given).
  explicit Admission(const Limits& limits, std::function<void(uint32_t cookie)> hang_up = {});
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // The place of a caller from origin, which counts until release(place); none when the caller
  // is turned away (and reported when no report was made lately). The caller's cookie goes into
  // the place once its Caller is made, so that it can be asked to make way.
  Ticket admit(zyk::place::Origin origin);
  // The same for a caller from addr (network order) whose user, if local, is local_user.
  Ticket admit(in_addr addr, int64_t local_user = -1);
  void release(const Ticket& place);

  // Test hook: other caps from now on (callers already served stay).
  void set_limits(const Limits& limits);
  int served();

 private:
  struct Entry {
    zyk::place::Origin origin;
    Ticket place;
    int64_t carried_ns;    // the age it came in with
    bool leaving = false;  // chosen to make way
  };
  void report_locked(zyk::place::Origin origin, int from_origin);

  Mutex m_lock;
  Limits m_limits;
  std::function<void(uint32_t)> m_hang_up;
  std::list<Entry> m_entries;
  zyk::place::Recent_ages m_recent;
  std::mt19937_64 m_luck{std::random_device{}()};
};

// The coordinator program's admission, with default_limits().
Admission& coordinator_admission();
