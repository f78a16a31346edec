// The mini coordinator's places: which handshake in progress makes way when a new caller arrives.
// A handshake holds a place from its accept until its key check has ended; a connection thread
// per place bounds the threads and descriptors callers can take without a key.
//
// The rule, so that a crowd of callers that never speak keeps no viewer out:
// - a caller that has shown it is a real viewer (it named the conference and is in the key check)
//   is never ended to make room for anyone; among the others, one that has sent nothing goes
//   before one that has, and the oldest first;
// - one origin (a remote address, or a local user of this host) holds at most a share of the
//   places, and a newcomer from an origin at its share takes the place of one of that origin's
//   own callers, so a crowd from one origin only ever ends its own members;
// - with every place taken, the newcomer takes the place of the origin that holds the most;
// - a newcomer for whom no place can be freed is turned away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace zyk::rdv {

// How far a handshake has come; a later stage never makes way for an earlier one.
enum class Handshake_stage : int {
  silent = 0,     // greeted, nothing received yet
  spoken = 1,     // bytes received, conference not yet named
  key_check = 2,  // named the conference: in the key check, never ended for a newcomer
};

struct Place {
  uint64_t origin;
  Handshake_stage stage;
};

struct Place_choice {
  bool admit;  // false: the newcomer is turned away
  int evict;   // index of the place whose handshake ends for it, -1 for none
};

// places: the handshakes in progress, oldest first. The newcomer comes from origin; at most
// total places in all and per_origin from one origin.
inline Place_choice choose_place(const std::vector<Place>& places, uint64_t origin, size_t total,
                                 size_t per_origin) {
  std::map<uint64_t, size_t> held;
  for (const Place& p : places) ++held[p.origin];
  const bool origin_full = held[origin] >= per_origin;
  if (!origin_full && places.size() < total) return {true, -1};
  // The least advanced, then (with every place taken) the one whose origin holds the most, then
  // the oldest.
  int best = -1;
  for (int i = 0; i < static_cast<int>(places.size()); ++i) {
    const Place& p = places[i];
    if (p.stage == Handshake_stage::key_check) continue;
    if (origin_full && p.origin != origin) continue;
    if (best < 0) {
      best = i;
      continue;
    }
    const Place& b = places[best];
    if (p.stage != b.stage) {
      if (p.stage < b.stage) best = i;
      continue;
    }
    if (!origin_full && held[p.origin] > held[b.origin]) best = i;
  }
  return best < 0 ? Place_choice{false, -1} : Place_choice{true, best};
}

}  // namespace zyk::rdv
