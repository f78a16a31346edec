// One admission model for every place that callers share (the coordinator's places and data
// ports, the mini coordinator's places and key checks, sockets held after their sessions).
//
// An origin is where a caller comes from: a remote IPv4 address, or on this host (where every
// user can call from every loopback address) the local user owning its socket. It is computed
// once per accepted socket and handed on, so every place counts a caller under the same origin.
//
// A place describes each of its holders to one rule (choose) by its origin, a rank from the
// place's own table of stages (lower: less useful, goes first), whether it is past its grace (an
// honest caller would have moved on by now) and whether it may be asked to go at all. The rule:
// - a newcomer counts in its own origin;
// - with the place full, the origin holding most makes way (levels of holding below the
//   newcomer's own never do), so a newcomer whose origin holds less than the most always gets a
//   place, whatever the number of origins;
// - at the level that makes way, a caller past its grace goes before any caller within it; then
//   the lowest rank; no age floor shields anyone;
// - in a tie between the newcomer's origin and others that hold as much, only a caller past its
//   grace is ended for certain; when there is none, one of the tied holders or the newcomer
//   itself is drawn at random (random early drop), so a steady crowd does not always end the
//   oldest honest caller;
// - a cap per origin remains as a second limit: an origin at its cap makes way only for itself.
// The randomness comes in as a number, so every outcome is a row of a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/export.h"

namespace zyk::place {

// A remote address (host order) in the low 32 bits, or a local user above every address.
using Origin = uint64_t;

inline constexpr Origin kLocalBit = uint64_t{1} << 32;
inline constexpr Origin kCoarseBit = uint64_t{1} << 33;
// The origin of every local caller whose user cannot be told: one more user. By its loopback
// address instead, one user could call as 16 million origins.
inline constexpr Origin kUnknownLocalUser = kLocalBit | 0xffffffffu;

inline bool is_loopback(uint32_t address) { return (address >> 24) == 127; }
inline bool is_local(Origin origin) { return (origin & kLocalBit) != 0; }

// The origin of a peer at address (host order) whose user, when the address is this host's, is
// local_user (-1: unknown).
inline Origin origin_of_peer(uint32_t address, int64_t local_user) {
  if (!is_loopback(address)) return address;
  if (local_user < 0 || local_user > 0xfffffffe) return kUnknownLocalUser;
  return kLocalBit | static_cast<uint32_t>(local_user);
}

// The peer of an accepted TCP socket: its address (host order) and, from this host, the user
// owning its socket (-1 when remote or not to be told); false when the peer is gone already.
ZYK_EXPORT bool peer_of(int sock, uint32_t* address, int64_t* local_user);
// The origin of an accepted TCP socket; false when its peer is gone already.
ZYK_EXPORT bool origin_of(int sock, Origin* out);

// A coarser origin, for records that must cover a crowd of many: the /24 of a remote address,
// local users by blocks of 1024 (so that a crowd of users made for it does not share a record
// with root and the system's users, nor, as a rule, with the host's people). Never equal to an
// origin of one caller.
inline Origin coarse_origin(Origin origin) {
  if (is_local(origin)) return kCoarseBit | kLocalBit | ((origin & 0xffffffffu) >> 10);
  return kCoarseBit | (origin & 0xffffff00u);
}

// A holder of one place as the rule sees it.
struct Holder {
  Origin origin;
  int rank;         // from the place's table of stages: lower goes first
  bool past_grace;  // its stage has lasted longer than an honest caller's would
  bool leaving;     // already chosen to go, or not one that may be asked: counts, never chosen
};

// Holders per origin.
class ZYK_EXPORT Census {
 public:
  explicit Census(const std::vector<Holder>& holders);
  size_t held(Origin origin) const;
  size_t total() const { return m_total; }
  size_t origins() const { return m_held.size(); }

 private:
  std::unordered_map<Origin, size_t> m_held;
  size_t m_total = 0;
};

struct Limits {
  size_t total;       // places in all
  size_t per_origin;  // places one origin holds at most (total for no cap of its own)
};

struct Choice {
  bool admit = false;
  int make_way = -1;  // index of the holder that goes for the newcomer, -1 for none
};

// Who makes way for a newcomer of origin; luck is a random number (any value is fair).
ZYK_EXPORT Choice choose(const std::vector<Holder>& holders, Origin newcomer, const Limits& limits,
                         uint64_t luck);

// Callers ended or turned away leave their origin's age behind for a while: a crowd that calls
// again the moment it is ended does not start young, but as old as one caller that had stalled
// all along (the age gone on growing since), so it comes past its grace as that one would. At
// most `origins` are remembered, the one that went longest ago forgotten first.
class ZYK_EXPORT Recent_ages {
 public:
  Recent_ages(size_t origins, int64_t keep_ns) : m_most(origins), m_keep_ns(keep_ns) {}
  // A caller of origin, age_ns old, went at now_ns.
  void went(Origin origin, int64_t age_ns, int64_t now_ns);
  // The age a new caller of origin starts with at now_ns: 0 unless one went within the while,
  // else that one's age and the time since it went.
  int64_t age_of_newcomer(Origin origin, int64_t now_ns) const;
  size_t size() const { return m_ages.size(); }

 private:
  struct Age {
    int64_t age_ns;
    int64_t went_ns;
  };
  size_t m_most;
  int64_t m_keep_ns;
  std::unordered_map<Origin, Age> m_ages;
};

}  // namespace zyk::place
