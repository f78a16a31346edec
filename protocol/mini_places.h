// The mini coordinator's places: which handshake in progress makes way when a new caller arrives.
// A handshake holds a place from its accept until its key check has ended, so a caller in the key
// check holds one too; a connection thread per place bounds the threads and descriptors callers
// can take without a key.
//
// The rule decides by origin first (a remote address, or a local user of this host), and only
// then by stage and age within the origin that makes way:
// - one origin holds at most a share of the places; a newcomer from an origin at its share takes
//   the place of one of that origin's own callers, so a crowd from one origin only ever ends its
//   own members;
// - with every place taken, the origin that holds the most makes way; of origins holding equally
//   many, another before the newcomer's own, then the one whose first caller is the least far on;
// - within that origin a caller that is overdue goes first: greeted more than a round trip ago
//   without naming the conference, or in the key check for longer than a round trip and the key
//   derivation take (the least advanced, then the oldest of these); after them callers still in
//   their grace, those not yet in the key check before those in it, then the oldest. A viewer is
//   past its greeting within a round trip, so a crowd that stalls or says a word and stops never
//   outranks one;
// - a newcomer for whom no place can be freed is turned away (only when an origin may hold none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace zyk::rdv {

// How far a handshake has come.
enum class Handshake_stage : int {
  silent = 0,     // greeted, nothing received yet
  spoken = 1,     // bytes received, conference not yet named
  key_check = 2,  // named the conference: in the key check
};

struct Place {
  uint64_t origin;
  Handshake_stage stage;
  int64_t since_ns;  // monotonic: greeted (silent, spoken) or named the conference (key_check)
};

struct Place_limits {
  size_t total;       // places in all
  size_t per_origin;  // places one origin may hold
  int64_t greeting_grace_ns;  // from the greeting to naming the conference
  int64_t proof_grace_ns;     // from naming the conference to the end of the key check
};

struct Place_choice {
  bool admit;  // false: the newcomer is turned away
  int evict;   // index of the place whose handshake ends for it, -1 for none
};

// Lower goes first: overdue callers by stage, then callers in their grace, those not yet in the
// key check first (within its grace a caller that has said nothing yet counts as one that has).
inline int place_rank(const Place& p, const Place_limits& limits, int64_t now_ns) {
  const bool in_key_check = p.stage == Handshake_stage::key_check;
  const int64_t grace = in_key_check ? limits.proof_grace_ns : limits.greeting_grace_ns;
  if (now_ns - p.since_ns > grace) return static_cast<int>(p.stage);
  return in_key_check ? 4 : 3;
}

// places: the handshakes in progress, oldest first. The newcomer comes from origin at now_ns.
inline Place_choice choose_place(const std::vector<Place>& places, uint64_t origin,
                                 const Place_limits& limits, int64_t now_ns) {
  struct Holding {
    size_t count = 0;
    int first = -1;  // the caller that goes first, and its rank
    int rank = 0;
  };
  std::map<uint64_t, Holding> held;
  for (int i = 0; i < static_cast<int>(places.size()); ++i) {
    Holding& h = held[places[i].origin];
    ++h.count;
    const int rank = place_rank(places[i], limits, now_ns);
    if (h.first < 0 || rank < h.rank) {
      h.first = i;
      h.rank = rank;
    }
  }
  const Holding own = held[origin];
  if (own.count >= limits.per_origin) return {own.first >= 0, own.first};
  if (places.size() < limits.total) return {true, -1};
  // Every place taken: the origin holding most; of equals another than the newcomer's own, then
  // the one whose first caller ranks lowest, then the oldest.
  uint64_t yields = origin;
  Holding y = own;
  for (const auto& [o, h] : held) {
    if (o == origin || h.count < y.count) continue;
    const bool better = h.count > y.count || yields == origin || h.rank < y.rank ||
                        (h.rank == y.rank && h.first < y.first);
    if (better) {
      yields = o;
      y = h;
    }
  }
  return {y.first >= 0, y.first};
}

}  // namespace zyk::rdv
