// The rule of the coordinator's places: whether a newcomer may be served, and which caller makes
// way for it. The shared rule of every place (zyk::place::choose) over the coordinator's own table
// of stages, so every case is one row of a table.
//
// An origin is a remote address, or on this host the user owning the caller's socket (every
// local user can call from every loopback address). With every place taken, the origin holding
// most makes way, the newcomer counted in its own, local and remote callers ruled together: so
// neither a crowd of many addresses nor the callers of a few local users keep the others out.
// Remote newcomers never take the places kept for this host: while local callers hold no more
// than the reserve, a remote newcomer meets only remote callers, in the places above it.
//
// Within an origin, the least useful caller goes first, whatever its age: a caller still in its
// handshake, then a viewer waiting unpaired or a sender no viewer has joined, then a viewer being
// paired. Each stage has a grace (the handshake a round trip's, an unpaired viewer and an unjoined
// sender the make-room times), and one past its grace goes before one within it; where the
// newcomer's origin ties with the most, only one past its grace is ended for certain.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/callerlist.h"
#include "protocol/shared_place.h"

namespace coord_places {

using Stage = Coord_place::Stage;

struct Holder {
  zyk::place::Origin origin;
  Stage stage;
  // How long it has been in its stage, with the age a caller of its origin that went just before
  // left behind (a crowd that calls again does not start young).
  int64_t age_ns;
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

// The table of stages: lower makes way first.
int rank(Stage stage);
bool past_grace(const Holder& holder, const Rules& rules);

// Who makes way for a newcomer of origin; luck is any random number.
zyk::place::Choice choose(const std::vector<Holder>& holders, zyk::place::Origin newcomer,
                          const Rules& rules, uint64_t luck);

}  // namespace coord_places
