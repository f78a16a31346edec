// Caller: one end of a coordinator connection. The same class serves the coordinator (one per
// accepted caller, plus one that only holds the listening socket), the sender's rendezvous thread
// and the viewer's entry point.
//
// A Caller owns its coordinator Connection and runs a reader thread that cuts the byte stream at
// NULs into a message queue. The thread that owns the conversation takes messages with receive();
// any thread may send() (the write lock keeps each message one write). Lock order: the
// composition lock before the write lock; the queue lock never with either.
//
// Members are defined by topic: caller.cpp (endpoint, reader), handshake.cpp (negotiate),
// messages.cpp (formulate, process), bridge.cpp (key check and bridge hooks).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "platform/export.h"
#include "platform/thread.h"
#include "protocol/callerlist.h"
#include "protocol/connection.h"
#include "platform/sync.h"

// Called once per successful join with the user pointer and the connected, key-checked data
// socket; runs the frame session. The result is not used; the socket stays the library's.
typedef int (*JoinCallback)(void* user, int sock);

// Thread routine of the library's threads; the result is the thread's exit code.
typedef int (*Thread_routine)(void* arg);

// A thread slot: empty until launch_thread fills it. Waiting for the thread is join().
using Thread_slot = zyk::platform::Thread;

// Starts routine(arg) on a new thread recorded in slot. 0, or the system's error code when no
// thread could be created (the slot stays empty).
int launch_thread(Thread_slot& slot, Thread_routine routine, void* arg);

enum class Key_check;  // bridge.h

// Roles of the handshake; a Caller's own role is kSender or kRemoteseat once known.
enum Role : int { kCoordinator = 0, kAnyCaller = 1, kSender = 2, kRemoteseat = 3 };

class ZYK_EXPORT Caller {
 public:
  // Viewer: callback and user are the JoinCallback and its pointer, passed untyped.
  Caller(void* callback, void* user);
  // Sender, and the coordinator's listening Caller.
  Caller();
  // The coordinator's side of one accepted caller, whose peer was read when it was accepted.
  Caller(int accepted_socket, const Peer_origin& origin);
  // The same, reading the peer from the socket.
  explicit Caller(int accepted_socket);
  // Withdraws the cookie, ends the reader thread (which leaves the conference registry) and waits
  // for a bridge thread that is still running.
  ~Caller();
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // Time bounds of a conversation. Changed only by tests and fuzz targets (set_limits).
  struct Limits {
    // A handshake not finished by then ends: a caller that says nothing, or trickles its phrases,
    // must not hold a servicer. Phrases normally follow within milliseconds.
    long handshake_ms = 10000;
    // How long a message to a caller of the coordinator may wait for room in the socket. Callers
    // read all the time, so one whose buffers stay full has stopped reading: it is dropped rather
    // than let it hold up whoever sends to it.
    long peer_send_ms = 1000;
    // The same for a sender's or viewer's message to the coordinator.
    long own_send_ms = 10000;
    // A viewer that has waited this long in its conference without being nominated is dropped,
    // so callers that only know a conference ID cannot hold the coordinator's places for ever.
    // Room for a viewer started well before its application (the plug-in joins again; a
    // remoteseat started earlier than that ends).
    long unpaired_ms = 300000;
    // When the coordinator is full, the viewer that has waited longest unpaired, at least this
    // long, is dropped to let a new caller in. A viewer with a sender there is paired within
    // milliseconds, so only idle ones are at stake.
    long make_room_after_ms = 10000;
    // The same for a sender no viewer has joined for this long: an application with nobody
    // watching joins again when it loses its place.
    long sender_make_room_after_ms = 60000;
    // A caller still in its handshake this long after its greeting may make way too: phrases
    // follow the greeting within a round trip.
    long greeting_grace_ms = 1000;
    // The latest messages acted on that a coordinator-side caller's repeats are checked against:
    // a few pairings' worth, so an honest peer never repeats one that fell out.
    size_t acted_remembered = 64;
    // A caller found flooding is held unread for this long before it is hung up on, so one that
    // calls again at once costs a handshake a second rather than one per allowance of messages.
    long flood_hang_up_ms = 1000;
  };
  static Limits limits();
  static void set_limits(const Limits& limits);

  // Messages the reader queues for the dispatcher at most. Past that it stops reading, so TCP
  // pushes back on the peer instead of this process holding whatever the peer sends faster than
  // the dispatcher acts on it. A pairing has a few messages in flight per caller; dozens leave
  // room for overlapping pairings.
  static constexpr size_t kQueueBound = 64;
  // A coordinator-side caller may send this many messages that the coordinator has no use for
  // (no keyword, not its kind's, naming no pairing of its own), and kUselessPerActed more for
  // each message acted on: a pairing that ends early leaves a late answer or two. A caller far
  // past that floods, and is hung up on rather than let it keep a dispatcher busy.
  static constexpr uint64_t kUselessAllowance = 64;
  static constexpr uint64_t kUselessPerActed = 4;
  static constexpr bool flooding(uint64_t useless, uint64_t acted) {
    return useless > kUselessAllowance + kUselessPerActed * acted;
  }

  // The coordinator port settled by the global port pool.
  static int coord_port();
  // Registers this Caller under its conference ID; false for a second sender of a conference.
  bool add();
  int accept(int quiet);
  int listen(int port, int backlog, int use_existing);
  // Stores the identity, then connects to the coordinator with 1 MiB socket buffers; 1 or 0.
  int connect(int port, const char* host, int role, const char* nickname, const char* conf_id,
              const char* key);
  // Always 1; a thread that cannot start leaves the Caller deaf.
  int startreadthread();
  static int s_readthread(void* caller);

  // The scripted handshake: 1 when the script ran to its end, 0 when a wait failed.
  int negotiate(int script, int iAm, int itIs);

  // Composes the message of type (messages.h) and sends it; see messages.cpp for targets and
  // cookies. 1 when a message was handed to send, 0 otherwise.
  int formulate(int type, const Caller* other, const char* text) const;
  // Composes keyword, the cookie token of cookie and text (may be null), and sends it through
  // this Caller under its composition lock. Used for answers whose cookie names a Caller of
  // another process (the sender's servicer reports "Listening " / "Port_In_Use " with it).
  int reply(int type, uint32_t cookie, const char* text) const;
  // The dispatcher loop: -1 at "RejectedSender "; otherwise 1 for a sender whose connection
  // lives, else 0.
  int process();

  // Key check and bridge hooks (bridge.cpp).
  static int s_bridge(int sock);
  void* jrt_pt();
  static int s_jrt_pt(void* caller);
  Key_check compare_keys(Connection& data);

  // Library-internal.
  // Sends message and its NUL; a peer that takes nothing for the send limit is hung up on. The
  // bytes sent, 0 when the message did not go out whole.
  int send(const std::string& message) const;
  // Ends the coordinator connection (the reader then ends this Caller's conversation).
  void hang_up() { end_coord_connection(); }
  // 1 with the oldest message in out; 0 when the queue is empty and the connection has ended.
  int receive(std::string& out, double timeout_ms);
  bool is_sender() const { return m_role.load() == kSender; }
  bool is_viewer() const { return m_role.load() == kRemoteseat; }
  int role() const { return m_role.load(); }
  uint32_t cookie() const { return m_cookie; }
  bool closing() const { return m_closing.load() != 0; }
  // A viewer's: the coordinator named a sender's port ("Connect "), whatever came of it.
  bool sender_named() const { return m_sender_named.load(); }
  // A viewer's: where its key check's outcome is told (joinwire_watched's progress), or null.
  void watch_join(int* progress) { m_join_progress = progress; }
  // Copies, so another thread's handshake never tears them.
  std::string conf_id() const;
  std::string nickname() const;
  std::string key() const;
  // Overwrites the stored key (it is no longer needed).
  void forget_key();
  const std::string& host() const { return m_host; }
  // The coordinator's side of a caller: where its peer is.
  const Peer_origin& peer_origin() const { return m_peer_origin; }
  // The admission's record of this caller's place, moved on as the caller joins and is paired;
  // set before its conversation starts.
  void set_place(std::shared_ptr<Coord_place> place) { m_place = std::move(place); }
  void place_moved(Coord_place::Stage to, int64_t now_ns) const {
    if (m_place) m_place->move(to, now_ns);
  }
  Connection& coord_connection() { return *m_coord; }
  // Test hook: the most messages that ever waited in the queue at once.
  size_t most_queued();

 private:
  friend class Activelist;
  friend class Conference;

  void construct(const char* trace);
  // receive() that also gives up after give_up_ms without a message (negative: never).
  int receive_until(std::string& out, double timeout_ms, long give_up_ms);
  // Ends the coordinator connection from a thread other than the reader: wakes the reader, which
  // closes it.
  void end_coord_connection();
  void readthread();
  // Waits for room in the queue, then queues text; false when the conversation ended first.
  bool queue_message(const char* text);
  // The dispatcher's count of a coordinator-side caller's messages; true when it has sent far
  // more than its pairings use and was hung up on.
  bool hung_up_for_flooding(bool acted);
  // Whether a coordinator-side caller already had this message acted on (its kind, the cookie
  // and the text it names). A repeat does nothing a pairing needs: it counts as of no use.
  bool repeat_of_acted(int type, uint32_t cookie, const std::optional<std::string>& info);
  void set_conf_id(const std::string& id);
  void set_nickname(const std::string& name);
  // Acts on one matched, permitted message; -1 ends the dispatcher (see messages.cpp).
  int act(int type, uint32_t cookie, const std::optional<std::string>& info, bool& done);
  bool allowed(int type) const;
  void on_connect(uint32_t cookie, const std::string& info);

  Thread_slot m_reader;
  Thread_slot m_bridge;
  mutable Mutex m_compose_lock;
  mutable Mutex m_write_lock;
  Mutex m_queue_lock;
  Event m_queue_event;
  // Set when the queue has room again, or the conversation is ending; only the reader waits.
  Event m_room_event;
  size_t m_most_queued = 0;  // under the queue lock
  // Guards the identity texts, which the handshake writes while other threads may read them.
  mutable Mutex m_ident_lock;
  std::string m_host;
  std::string m_conf_id;
  // The conference key, copied from connect()'s caller (the sender's SenderArgs, the viewer's
  // joinwire argument): the only copy the rendezvous keeps. A sender's Caller checks it for every
  // pairing and wipes it when destroyed; a viewer's wipes it after its one key check.
  std::string m_key;
  std::string m_nickname;
  std::deque<std::string> m_queue;
  double m_version = 0;
  std::atomic<int> m_role{0};
  std::atomic<int> m_closing{0};
  // Registry membership, written under the registry lock (activelist.cpp): added while in a
  // conference; departed once the reader's exit has left the registry, after which add() no
  // longer enters this Caller, whose connection is gone.
  std::atomic<int> m_added{0};
  bool m_departed = false;
  std::string m_added_conf;
  JoinCallback m_callback = nullptr;
  void* m_user = nullptr;
  std::unique_ptr<Connection> m_coord;
  Connection* m_peer = nullptr;
  uint32_t m_cookie = 0;
  // Built on an accepted socket: the coordinator's side of a caller (which messages it acts on).
  bool m_accepted = false;
  Peer_origin m_peer_origin;
  std::shared_ptr<Coord_place> m_place;
  // When the viewer joined its conference's waiting list (monotonic), under the registry lock.
  int64_t m_waiting_since_ns = 0;
  std::atomic<bool> m_sender_named{false};
  int* m_join_progress = nullptr;  // set before the conversation starts
  uint64_t m_message_count = 0;
  // Messages of a coordinator-side caller that the dispatcher acted on, and those it had no use
  // for; the dispatcher's own.
  uint64_t m_acted = 0;
  uint64_t m_useless = 0;
  bool m_flooded = false;
  // The latest messages acted on, oldest first (the dispatcher's own).
  std::deque<std::string> m_acted_recent;
};
