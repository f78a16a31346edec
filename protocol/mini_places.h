// The mini coordinator's places: which handshake in progress makes way when a new caller arrives.
// A handshake holds a place from its accept until its key check has ended, so a caller in the key
// check holds one too; a connection thread per place bounds the threads and descriptors callers
// can take without a key.
//
// Who makes way is the shared rule (protocol/shared_place.h) over this table of stages: a caller
// is past its grace once greeted more than a round trip ago without naming the conference, or in
// the key check for longer than a round trip and the key derivation take. Past their grace, the
// least advanced go first (silent, spoken, in the key check); within it, those not yet in the key
// check before those in it (a caller that has said nothing yet counts as one that has: a viewer
// speaks within a round trip, so a crowd that stalls or says a word and stops never outranks one);
// then the oldest.
// A caller whose origin called again soon after one of its callers went keeps that one's age, so a
// crowd that calls again the moment it is ended comes past its grace as a stalling caller would.
// One origin holds at most a share of the places.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "protocol/shared_place.h"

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
  int64_t since_ns;        // monotonic: greeted (silent, spoken) or named the conference (key_check)
  int64_t carried_ns = 0;  // the age it came with (its origin's caller that went just before)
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

inline int64_t place_age(const Place& p, int64_t now_ns) { return now_ns - p.since_ns + p.carried_ns; }

inline bool past_grace(const Place& p, const Place_limits& limits, int64_t now_ns) {
  const bool in_key_check = p.stage == Handshake_stage::key_check;
  return place_age(p, now_ns) > (in_key_check ? limits.proof_grace_ns : limits.greeting_grace_ns);
}

// Lower goes first: past their grace by stage, then within it those not yet in the key check.
inline int place_rank(const Place& p, const Place_limits& limits, int64_t now_ns) {
  if (past_grace(p, limits, now_ns)) return static_cast<int>(p.stage);
  return p.stage == Handshake_stage::key_check ? 4 : 3;
}

inline zyk::place::Holder place_holder(const Place& p, const Place_limits& limits, int64_t now_ns) {
  return {p.origin, place_rank(p, limits, now_ns), past_grace(p, limits, now_ns), false};
}

// places: the handshakes in progress, oldest first; of equal rank the oldest goes first. The
// newcomer comes from origin at now_ns; luck is random.
inline Place_choice choose_place(const std::vector<Place>& places, uint64_t origin,
                                 const Place_limits& limits, int64_t now_ns, uint64_t luck) {
  std::vector<zyk::place::Holder> holders;
  holders.reserve(places.size());
  const int n = static_cast<int>(places.size());
  for (int i = 0; i < n; ++i) {
    zyk::place::Holder h = place_holder(places[i], limits, now_ns);
    h.rank = h.rank * n + i;
    holders.push_back(h);
  }
  const zyk::place::Choice c =
      zyk::place::choose(holders, origin, {limits.total, limits.per_origin}, luck);
  return {c.admit, c.make_way};
}

// How far a caller has come by what it sent, read or not, so that a connection thread that has
// not yet run (a busy machine) costs the caller nothing: strings_read of its two strings taken
// off the socket, then the bytes waiting (peek, n of them); in the key check, waiting bytes of a
// proof that is proof_bytes long. A proof that has arrived waits on us, not on the caller.
inline void judge_by_what_arrived(Place& p, int strings_read, const char* peek, long n,
                                  int waiting, int proof_bytes, int64_t now_ns) {
  if (p.stage == Handshake_stage::key_check) {
    if (waiting >= proof_bytes) {
      p.since_ns = now_ns;
      p.carried_ns = 0;
    }
    return;
  }
  if (n <= 0) return;
  if (p.stage == Handshake_stage::silent) p.stage = Handshake_stage::spoken;
  const int strings = strings_read + static_cast<int>(std::count(peek, peek + n, '\0'));
  if (strings >= 2) {
    p.stage = Handshake_stage::key_check;
    p.since_ns = now_ns;
  }
}

// Penalties by source: an origin whose callers fail (a wrong identity, a wrong conference ID, a
// wrong key proof) is refused at its accept, before any thread or greeting, for a while that
// doubles with each penalty in a row. A crowd that fails over and over then costs an accept and
// a close per call. The first few failures of a source are free, so a viewer that mistyped the
// conference once is not refused; a source with no failure for a while is forgotten. Only that
// origin is refused: callers of every other origin are served as before, and an honest viewer
// of the refused origin is kept out at most one penalty (its join is tried again within its
// wait). A caller hung up on for a newcomer of another origin counts as a failure too: a crowd
// that keeps taking places only to be ended then meets the penalty as a failing one does. The
// deadline of a stall, which the places rule already bounds, does not count.
struct Source_penalty {
  int failures = 0;              // free failures used, before the first penalty
  int penalties = 0;             // penalties in a row
  int64_t last_failure_ns = 0;   // monotonic
  int64_t refused_until_ns = 0;  // refused while now is before it
};

struct Penalty_rules {
  int free_failures;      // failures before the first penalty
  int64_t first_ns;       // the first penalty; each one in a row twice the last
  int64_t longest_ns;     // at most
  int64_t forget_ns;      // a source with no failure for this long starts afresh
  size_t sources;         // sources remembered at most
};

inline bool penalty_refuses(const Source_penalty& p, int64_t now_ns) {
  return now_ns < p.refused_until_ns;
}

// The record of a source after one of its callers failed at now_ns. A failure while the source
// is refused (a call that began before) changes only its time.
inline Source_penalty after_failure(Source_penalty p, const Penalty_rules& rules, int64_t now_ns) {
  if (p.last_failure_ns != 0 && now_ns - p.last_failure_ns >= rules.forget_ns) p = {};
  const bool refused = penalty_refuses(p, now_ns);
  p.last_failure_ns = now_ns;
  if (refused) return p;
  if (p.penalties == 0 && ++p.failures <= rules.free_failures) return p;
  int64_t length = rules.first_ns;
  for (int i = 0; i < p.penalties && length < rules.longest_ns; ++i) length *= 2;
  p.refused_until_ns = now_ns + std::min(length, rules.longest_ns);
  ++p.penalties;
  return p;
}

// The sources' records, at most rules.sources of them; a newcomer's record takes the place of a
// forgotten one. Once every record is of a source still remembered, a new source is recorded
// coarsely (zyk::place::coarse_origin: its /24, or its block of local users; as many records
// again at most), so that a crowd of many sources calling in turn still meets the penalty instead
// of pushing each record out before its penalty. A source with a record of its own is judged by
// it; one without, by its coarse record.
class Penalty_table {
 public:
  explicit Penalty_table(const Penalty_rules& rules) : m_rules(rules) {}

  bool refuses(uint64_t origin, int64_t now_ns) const { return refused_until(origin, now_ns) != 0; }
  // The end of origin's penalty in force, 0 for none.
  int64_t refused_until(uint64_t origin, int64_t now_ns) const {
    auto it = m_sources.find(origin);
    if (it == m_sources.end()) it = m_sources.find(zyk::place::coarse_origin(origin));
    if (it == m_sources.end() || !penalty_refuses(it->second, now_ns)) return 0;
    return it->second.refused_until_ns;
  }

  void failed(uint64_t origin, int64_t now_ns) {
    auto it = find_or_make(origin, m_fine, now_ns);
    if (it == m_sources.end()) it = find_or_make(zyk::place::coarse_origin(origin), m_coarse, now_ns);
    if (it == m_sources.end()) return;  // unrecorded: served as before
    it->second = after_failure(it->second, m_rules, now_ns);
  }

  size_t size() const { return m_sources.size(); }

 private:
  using Records = std::unordered_map<uint64_t, Source_penalty>;

  // The record of key, made when there is room among the `held` records of its kind.
  Records::iterator find_or_make(uint64_t key, size_t& held, int64_t now_ns) {
    auto it = m_sources.find(key);
    if (it != m_sources.end()) return it;
    if (held >= m_rules.sources) forget_one(key == zyk::place::coarse_origin(key), now_ns);
    if (held >= m_rules.sources) return m_sources.end();
    ++held;
    return m_sources.emplace(key, Source_penalty{}).first;
  }

  // Drops one forgotten record of the kind (coarse or not).
  void forget_one(bool coarse, int64_t now_ns) {
    for (auto it = m_sources.begin(); it != m_sources.end(); ++it) {
      const bool is_coarse = it->first == zyk::place::coarse_origin(it->first);
      if (is_coarse != coarse || now_ns - it->second.last_failure_ns < m_rules.forget_ns) continue;
      m_sources.erase(it);
      --(coarse ? m_coarse : m_fine);
      return;
    }
  }

  Penalty_rules m_rules;
  Records m_sources;
  size_t m_fine = 0;
  size_t m_coarse = 0;
};

}  // namespace zyk::rdv
