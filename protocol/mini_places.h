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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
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

// Penalties by source: an origin whose callers fail (a wrong identity, a wrong conference ID, a
// wrong key proof) is refused at its accept, before any thread or greeting, for a while that
// doubles with each penalty in a row. A crowd that fails over and over then costs an accept and
// a close per call. The first few failures of a source are free, so a viewer that mistyped the
// conference once is not refused; a source with no failure for a while is forgotten. Only that
// origin is refused: callers of every other origin are served as before, and an honest viewer
// of the refused origin is kept out at most one penalty (its join is tried again within its
// wait). Failures that are not the caller's doing (hung up on for a newcomer, the deadline of a
// stall, which the places rule already bounds) do not count.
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

// The sources' records, at most rules.sources of them. A newcomer's record takes the place of a
// forgotten one, else of the one not refused that failed longest ago; when every source held is
// refused, the newcomer goes unrecorded (it is served as before).
class Penalty_table {
 public:
  explicit Penalty_table(const Penalty_rules& rules) : m_rules(rules) {}

  bool refuses(uint64_t origin, int64_t now_ns) const { return refused_until(origin, now_ns) != 0; }
  // The end of origin's penalty in force, 0 for none.
  int64_t refused_until(uint64_t origin, int64_t now_ns) const {
    auto it = m_sources.find(origin);
    if (it == m_sources.end() || !penalty_refuses(it->second, now_ns)) return 0;
    return it->second.refused_until_ns;
  }

  void failed(uint64_t origin, int64_t now_ns) {
    auto it = m_sources.find(origin);
    if (it == m_sources.end()) {
      if (m_sources.size() >= m_rules.sources && !make_room(now_ns)) return;
      it = m_sources.emplace(origin, Source_penalty{}).first;
    }
    it->second = after_failure(it->second, m_rules, now_ns);
  }

  size_t size() const { return m_sources.size(); }

 private:
  bool make_room(int64_t now_ns) {
    auto oldest = m_sources.end();
    for (auto it = m_sources.begin(); it != m_sources.end(); ++it) {
      if (now_ns - it->second.last_failure_ns >= m_rules.forget_ns) {
        m_sources.erase(it);
        return true;
      }
      if (penalty_refuses(it->second, now_ns)) continue;
      if (oldest == m_sources.end() || it->second.last_failure_ns < oldest->second.last_failure_ns)
        oldest = it;
    }
    if (oldest == m_sources.end()) return false;
    m_sources.erase(oldest);
    return true;
  }

  Penalty_rules m_rules;
  std::unordered_map<uint64_t, Source_penalty> m_sources;
};

}  // namespace zyk::rdv
