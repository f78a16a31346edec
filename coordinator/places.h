// The rule of the coordinator's places: whether a newcomer may be served, and which caller makes
// way for it when its origin or the whole coordinator is full. A pure function, so every case is
// one row of a table.
//
// An origin is a remote address, or on this host the user owning the caller's socket (every
// local user can call from every loopback address). The rule decides by origin first: a newcomer
// whose own origin is at its cap can only displace one of its own; with every place taken, the
// origin holding most makes way (the newcomer counted in its own, so a tie costs the newcomer's
// origin). Only then, within that origin, the stage and age: a caller still in its handshake past
// a round trip's grace first, then the viewer that has waited longest unpaired (past the make-room
// time), then the sender no viewer has joined for longest (past its own time). A viewer being
// paired, or a caller within its grace, never makes way. Remote newcomers never take the places
// kept for this host, so they displace remote callers only.
#pragma once

#include <cstdint>
#include <vector>

namespace coord_places {

enum class Stage {
  greeting,  // connected, handshake not finished
  waiting,   // a viewer waiting in its conference, not yet nominated
  sender,    // a registered sender; since the last viewer joined its conference
  pairing,   // a viewer nominated to its sender
};

struct Holder {
  uint64_t origin;
  bool local;
  Stage stage;
  int64_t since_ns;  // when it entered its stage (for a sender: when a viewer last joined)
  // Already chosen to make way (it counts until it has left), or one that cannot be asked to go
  // yet: never chosen.
  bool leaving;
};

struct Rules {
  int overall;
  int per_address;     // per remote address
  int per_local_user;  // per user of this host
  int local_reserve;   // places of the overall cap that remote newcomers never take
  int64_t greeting_grace_ns;
  int64_t viewer_idle_ns;
  int64_t sender_idle_ns;
};

struct Newcomer {
  uint64_t origin;
  bool local;
};

struct Choice {
  bool admit = false;
  int make_way = -1;  // index of the holder that makes way, -1 when none has to
};

Choice choose(const std::vector<Holder>& holders, const Newcomer& newcomer, const Rules& rules,
              int64_t now_ns);

}  // namespace coord_places
