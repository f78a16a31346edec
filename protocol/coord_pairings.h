// The coordinator's ledger of pairings in progress: which data port it issued to which sender for
// which viewer. Every port named by a sender or viewer is checked against it, and every pairing
// ends by giving its port back: at once after "Sender Happy "; when the pairing was abandoned
// ("Failed ", either party gone, its time up) as soon as the coordinator can bind the port again
// after a short settling time, at the latest after the cooling delay; after a longer delay when
// the sender could not listen on it ("Port_In_Use ").
//
// An "Approve " that finds no free port waits here in a pending list, served in order by the
// ledger's own thread as ports come back; the dispatcher goes on with its caller's other messages.
// The same thread abandons a pairing that is not confirmed within Portmanager::Timing::pairing_ms
// of its port's issue: the port cools and returns, and the viewer's service ends as after
// "Failed ", so a caller that takes a port and idles holds it for a bounded time only.
//
// A viewer can leave between its "Connected " and the sender's "Sender Happy ": the pairing ended
// unconfirmed and its port cools, although the sender's servicer has taken the viewer's connection
// and closed its listener. The sender's late "Sender Happy " for that same pairing then returns the
// port at once, as it would have in the other order.
//
// Data ports are shared by viewer origin: a remote address, or on this host (127/8, where any
// user can call from every loopback address) the user owning the viewer's socket. An origin has at
// most kPortsPerAddress pairings in progress at once. With no port free, the pool is full and the
// rule of every shared place (zyk::place::choose) decides over the pairings in progress: an
// origin holding more than the newcomer's (the newcomer counted) gives one back, one of those
// holding most, its pairing that no viewer connected to first, one past its grace before one
// within it; in a tie the request waits. That pairing ends, its
// viewer is hung up on, and its port returns as soon as the coordinator can bind it again: the
// sender's listener on it is woken by a connection of the coordinator's own and closes, so a
// port nobody connected to waits for no cooling. The request that took it waits in the pending
// list and is served first.
//
// Every pairing that ends, complete or not (and every "Approve " that finds its viewer gone), is
// reported through the Ended callback with its conference ID, so the conference can nominate its
// next waiting viewer at once.
//
// Lock order: the ledger lock, then the Callerlist lock (liveness checks); the pool's lock alone.
// Nothing is sent, and Ended is not called, while the ledger lock is held.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/export.h"
#include "platform/sync.h"
#include "protocol/callerlist.h"
#include "protocol/portmanager.h"

class Callerlist;

class ZYK_EXPORT Coord_pairings {
 public:
  using Ended = std::function<void(const std::string& conf_id)>;

  Coord_pairings(Portmanager& pool, Callerlist& callers, Ended ended = {});
  Coord_pairings(const Coord_pairings&) = delete;
  Coord_pairings& operator=(const Coord_pairings&) = delete;

  // The pairing thread nominated viewer to sender: without an "Approve " within the pairing time
  // the nomination is abandoned as a pairing is (the viewer's service ends), so a sender that
  // never approves cannot hold its viewers for ever.
  void nominated(uint32_t sender, uint32_t viewer, const std::string& conf_id);
  // "Approve " from sender for viewer, both published in conf_id; nothing unless viewer's
  // nomination to sender is still open. The port issued now, or none
  // when the request waits (or the viewer is not a live member of the conference). *known, when
  // given, tells whether the nomination was open.
  std::optional<std::string> approve(uint32_t sender, uint32_t viewer, const std::string& conf_id,
                                     bool* known = nullptr);
  // "Listening ": whether port is issued to this sender for this viewer.
  bool listening(uint32_t sender, uint32_t viewer, const std::string& port);
  // "Port_In_Use ": not taken on trust. The coordinator runs on the senders' host, so it tries
  // the port itself as the sender's listener would; judge_port_in_use decides the rest: the port
  // retired and another issued for the same pairing (or queued), as approve does, or the pairing
  // ended. Nothing happens when port is not this pairing's or is free after all (*known, when
  // given, tells whether the claim was acted on).
  std::optional<std::string> port_in_use(uint32_t sender, uint32_t viewer, const std::string& port,
                                         const std::string& conf_id, bool* known = nullptr);
  // "Connected ": whether port is issued to this sender for this viewer.
  bool connected(uint32_t viewer, uint32_t sender, const std::string& port);
  // "Failed ": the viewer's pairings end unconfirmed.
  void failed(uint32_t viewer);
  // "Sender Happy ": the pairing is complete and its port goes back to the pool at once.
  bool sender_happy(uint32_t sender, uint32_t viewer, const std::string& port);
  // A coordinator-side Caller is being destroyed: its pairings end unconfirmed and its waiting
  // requests are dropped.
  void gone(uint32_t cookie);

  // What a sender's "Port_In_Use " may do. A port that is free when the coordinator tries it is
  // not retired; one really held by some program is, within bounds: what the senders of this host
  // have retired, all local users together (counted until those ports return), and the reissues
  // of one pairing. Past the
  // origin's bound the port goes back to the pool at once and the pairing ends; past the pairing's,
  // the port is retired and the pairing ends.
  struct Port_claim {
    bool port_held;           // the coordinator could not bind it either
    int retired_by_origin;    // ports the sender's origin has retired that are still out
    int retired_for_pairing;  // ports this pairing has retired before
  };
  enum class Port_verdict { ignore, retire_and_reissue, retire_and_end, return_and_end };
  static Port_verdict judge_port_in_use(const Port_claim& claim);
  // Local users share one host's ports with the coordinator; a few stuck ports leave most of the
  // pool to others (a port another program holds is skipped anyway when ports are issued), and
  // two reissues cover a port taken between issue and listen.
  static constexpr int kRetiredPerOrigin = 4;
  static constexpr int kRetiresPerPairing = 2;
  // The coordinator's test of whether a port is held (Portmanager::port_held); tests replace it.
  // It also tests the pool's ports before they are issued.
  void set_port_probe(std::function<bool(int port)> probe);

  // The pool's table of stages for the shared rule: a pairing whose viewer never connected goes
  // before one whose viewer did, and a pairing is past its grace once an honest one would have
  // been confirmed (in milliseconds, or a second of the sender's listen attempts).
  struct Port_holder {
    uint64_t origin;  // the viewer's, as zyk::place counts it
    bool viewer_connected;
    int64_t age_ns;  // since its port was issued
  };
  static constexpr long kPairingGraceMs = 2000;
  // The pairing that gives its port back for a viewer of newcomer when no port is free; -1 for
  // none. luck: any random number.
  static int take_back(const std::vector<Port_holder>& pairings, uint64_t newcomer,
                       int per_origin, uint64_t luck);

  // Whether a viewer from origin may be issued a port now.
  bool room_for(const Peer_origin& origin);
  // The pairings in progress of origin, -1 when a viewer from it may not be issued a port now.
  int ports_held(const Peer_origin& origin);
  // The origin a viewer's pairings count under.
  uint64_t viewer_origin(const Peer_origin& origin);
  // Test hook: the per-origin limit (kPortsPerAddress otherwise), and whether each loopback
  // address counts as a remote address would (otherwise local callers count by their user).
  void set_ports_per_address(int ports, bool loopback_by_address = false);
  // Viewers behind one address (a NAT) rarely pair more than a few at once, and a pairing holds
  // its port for milliseconds; a fifth of the default pool.
  static constexpr int kPortsPerAddress = 4;

  size_t in_progress();
  size_t pending();

 private:
  struct Pairing {
    uint32_t sender;
    uint32_t viewer;
    int64_t deadline_ns;  // monotonic; not confirmed by then, the pairing is abandoned
    std::string conf_id;
    uint64_t viewer_origin;  // origin_key_locked of the viewer's origin
    bool viewer_connected = false;  // the viewer's "Connected " named this port
    int retired = 0;                // ports this pairing retired before this one
    int64_t issued_ns = 0;
    bool sender_listening = false;  // the sender's "Listening " named this port
  };
  // A retired port counts against the origin that retired it until it returns.
  struct Charge {
    uint64_t origin;
    int64_t until_ns;
  };
  struct Parties {
    uint32_t sender;
    uint32_t viewer;
  };
  struct Nomination {
    uint32_t sender;
    int64_t deadline_ns;
    std::string conf_id;
  };
  struct Request {
    uint32_t sender;
    uint32_t viewer;
    std::string conf_id;
    Peer_origin viewer_origin;
    int retired = 0;
    bool took_back = false;  // a pairing of another has already given its port back for it
  };
  // What to do once the ledger lock is released: conferences whose pairings ended, viewers to
  // hang up on.
  struct After {
    std::vector<std::string> ended;
    std::vector<uint32_t> hang_up;
  };

  // Issues a free port to the pairing, or takes one back for it as take_back decides and queues
  // the request (lock held). A request whose parties are gone ends there.
  std::optional<std::string> issue_locked(Request& request, bool may_queue, After* after);
  // Ends the pairing that take_back picks for request, if any (lock held).
  bool take_back_locked(const Request& request, After* after);
  // Hangs up and reports ended pairings (lock not held).
  void finish(const After& after);
  bool parties_live_locked(const Request& request);
  Request request_locked(uint32_t sender, uint32_t viewer, const std::string& conf_id);
  // The key the limit counts origin under.
  uint64_t origin_key_locked(const Peer_origin& origin) const;
  bool room_locked(const Peer_origin& origin);
  int held_locked(const Peer_origin& origin) const;
  bool is_pairing_locked(uint32_t sender, uint32_t viewer, const std::string& port) const;
  // Ends the pairing on it (lock held): the port cools until it can be bound; one the viewer
  // connected to is remembered for a late "Sender Happy ".
  void abandon_locked(std::map<std::string, Pairing>::iterator it, After* after);
  // Wakes the listeners of abandoned ports (on the ledger's thread, lock not held).
  void knock_listeners();
  void serve_pending();
  // Abandons the pairings whose time is up; returns the milliseconds to the next deadline, -1
  // when no pairing is in progress.
  long expire_overdue();
  void ensure_thread_locked();
  void run();

  Portmanager& m_pool;
  Callerlist& m_callers;
  Ended m_ended;
  Mutex m_lock;
  std::map<std::string, Pairing> m_issued;  // by port name
  // Cooling ports whose viewer had connected, by port name; at most one entry per port, dropped
  // when the port is issued again.
  std::map<std::string, Parties> m_connected_cooling;
  // Retired ports, charged to the origin of the sender that retired them, by port name.
  std::map<std::string, Charge> m_retire_charges;
  std::function<bool(int port)> m_port_probe = Portmanager::port_held;
  std::mt19937_64 m_luck{std::random_device{}()};
  std::map<uint32_t, Nomination> m_nominated;  // by viewer cookie, until its "Approve "
  int m_ports_per_address = kPortsPerAddress;
  bool m_loopback_by_address = false;
  std::deque<Request> m_pending;
  std::vector<int> m_to_knock;  // abandoned ports whose sender's listener is still to be woken
  Event m_wake;  // a request was queued or a port issued
  bool m_thread_started = false;
};

// The coordinator process's ledger over the global pool, made on first use.
ZYK_EXPORT Coord_pairings& coord_pairings();
