// Callerlist: the process-wide registry of live Callers by cookie. Every Caller is entered when it
// is built and withdrawn first thing when it is destroyed; a message is forwarded to a Caller only
// through here. A forward holds the Caller (a count on its entry, taken under this registry's
// lock) and sends after releasing the lock, so a Caller that takes nothing holds up only whoever
// sends to it, never the registry; withdraw waits until no forward holds the Caller, so it cannot
// be destroyed while a message is on its way to it. Lock order: a Caller's composition lock, then
// this lock; the target's write lock is taken with no registry lock held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <string>

#include "platform/sync.h"
#include "protocol/shared_place.h"

class Caller;

// Where a coordinator-side caller comes from: its peer's IPv4 address (host order, 0 when unknown)
// and, for a peer on this host, the user owning the peer's socket (-1 when unknown or remote).
struct Peer_origin {
  uint32_t address = 0;
  int64_t local_user = -1;
};

// The key shared places count an origin under: a remote address, or above every address a local
// user (callers whose user cannot be told count as one more user).
inline uint64_t origin_key(const Peer_origin& origin) {
  return zyk::place::origin_of_peer(origin.address, origin.local_user);
}

// Reads where an accepted socket's peer is, once per socket. Every local user can call from any
// loopback address: its own user tells local callers apart. False when the peer is gone already.
inline bool peer_origin_of(int sock, Peer_origin* out) {
  return zyk::place::peer_of(sock, &out->address, &out->local_user);
}

// A coordinator-side caller's place as the admission sees it: its stage, and since when
// (monotonic), moved on by the registry as the caller goes through its conference.
struct Coord_place {
  enum Stage : int { greeting, waiting, sender, pairing };
  std::atomic<int> stage{greeting};
  std::atomic<int64_t> since_ns{0};
  std::atomic<uint32_t> cookie{0};  // 0 until its Caller is made

  void move(Stage to, int64_t now_ns) {
    since_ns.store(now_ns);
    stage.store(to);
  }
};

class Callerlist {
 public:
  Callerlist();
  Callerlist(const Callerlist&) = delete;
  Callerlist& operator=(const Callerlist&) = delete;

  // The new cookie of caller: never 0, never one that is still live.
  uint32_t enter(Caller* caller);
  void withdraw(Caller* caller);

  // Records the conference and role under which a coordinator-side Caller joined the registry;
  // only published Callers receive forwards that demand a conference.
  void publish(uint32_t cookie, const std::string& conf_id, int role, Peer_origin origin = {});
  void unpublish(uint32_t cookie);

  // Sends message through the Caller that cookie names. With conf_id given, only when that Caller
  // was published under that conference and role. False when nothing was sent.
  bool forward(uint32_t cookie, const std::string& message, const std::string* conf_id = nullptr,
               int role = 0);
  // Ends the coordinator connection of the Caller that cookie names, if it lives.
  void hang_up(uint32_t cookie);
  // Whether cookie names a live Caller (published under conf_id and role when conf_id is given).
  bool live(uint32_t cookie, const std::string* conf_id = nullptr, int role = 0);
  // The origin a live, published Caller was published with; an unknown one otherwise.
  Peer_origin origin(uint32_t cookie);
  size_t size();

 private:
  struct Entry {
    Caller* caller;
    bool published = false;
    std::string conf_id;
    int role = 0;
    Peer_origin origin{};
    int held = 0;            // forwards and hang-ups under way outside the lock
    bool withdrawn = false;  // its Caller is being destroyed: nothing new reaches it
  };
  bool matches(const Entry& entry, const std::string* conf_id, int role) const;
  // The live Caller that cookie names (published under conf_id and role when given), held until
  // release(cookie); null when there is none.
  Caller* hold(uint32_t cookie, const std::string* conf_id, int role);
  void release(uint32_t cookie);

  Mutex m_lock;
  std::condition_variable_any m_released;  // an entry's last hold ended
  std::map<uint32_t, Entry> m_callers;
  uint32_t m_next = 1;
};
