#include "protocol/mini_coordinator.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/zyk_common.h"
#include "platform/net.h"
#include "platform/random.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "protocol/bridge.h"
#include "protocol/connection.h"
#include "protocol/held_sockets.h"
#include "protocol/mini_places.h"
#include "protocol/printable.h"
#include "protocol/shared_place.h"
#include "protocol/rdv_keysecret.h"

static const zyk::log vlog("protocol.mini_coordinator");

namespace {

constexpr int kFirstPort = 7300;
constexpr int kLastPort = 7400;
constexpr int kBacklog = 1000;
constexpr int kAcceptBuffer = 1048576;
// A client that has not finished its part of the handshake by then is dropped, so silent clients
// cannot pile up threads and descriptors.
constexpr int64_t kSilentClientMs = 10000;
// Callers in their handshake at once, key check included (protocol/mini_places.h says who makes
// way for a newcomer): a flood of connections that never finish costs a bounded number of threads
// and descriptors.
constexpr size_t kMaxHandshakes = 32;
// Places one origin (a remote address, or a local user of this host) holds at most: half, so a
// crowd from one origin leaves the other half to everyone else, this host's plug-in and remoteseat
// included, and its own newcomers end only its own callers.
constexpr size_t kHandshakesPerOrigin = kMaxHandshakes / 2;
static_assert(kHandshakesPerOrigin < kMaxHandshakes, "one origin never takes every place");
// A viewer names the conference one round trip after its greeting: until then a caller is not
// yet judged silent. 2 s holds a slow intercontinental link and a busy viewer's wake-up.
constexpr int64_t kGreetingGraceMs = 2000;
// From naming the conference to its proof: a round trip and the viewer's first key derivation
// (PBKDF2 of 100000 rounds, about 0.1 s, several times that on a busy or slow machine). A caller
// slower than that yields to newcomers when places are short; it still has its check's 10 s
// while they are not.
constexpr int64_t kProofGraceMs = 3000;
// Bytes of a viewer's key proof (protocol/bridge.h): the key check has them once they arrived.
constexpr int kProofBytes = 32;
// The graces in force (a test may lengthen them, so that age alone orders its callers).
std::atomic<int64_t> g_greeting_grace_ms{kGreetingGraceMs};
std::atomic<int64_t> g_proof_grace_ms{kProofGraceMs};
// A caller of an origin whose caller went without passing less than this long ago is as old as
// that one would be now (a crowd calling again at once does not start young); longer than the
// longest penalty, so a crowd held in the penalty box comes back old. So many origins are
// remembered.
constexpr int64_t kRecentAgeMs = kSilentClientMs;
constexpr size_t kRecentOrigins = 256;
// Handshakes ended or callers turned away for newer callers are reported once per this long.
constexpr int64_t kRefusalReportMs = 10000;
// A source whose callers fail (protocol/mini_places.h): four failures are free (a mistyped
// conference ID or two); then it is refused for 0.25 s, doubling with each penalty in a row up
// to 4 s, short enough for an honest viewer's wait to cover. A source without a failure for 30 s
// is forgotten; 256 sources are remembered at most.
constexpr zyk::rdv::Penalty_rules kPenaltyRules{4, 250 * 1000000LL, 4000 * 1000000LL,
                                                30000 * 1000000LL, 256};
static_assert(kRecentAgeMs * 1000000 > kPenaltyRules.longest_ns, "a refused crowd comes back old");
// A refused source's callers held unanswered until its penalty ends, at most, per origin and in
// all (beyond that the oldest are closed early).
constexpr size_t kHeldRefusedPerOrigin = 16;
constexpr size_t kHeldRefusedMax = 64;
// A failing accept is tried again after this pause instead of spinning.
constexpr long kAcceptRetryMs = 100;
// How long a served viewer's socket is held after its session, and after how long its
// "first message" is given up on. No thread waits for either: one lingerer watches them all.
constexpr int64_t kLingerMs = 100000;
constexpr int64_t kFirstMessageMs = kSilentClientMs;
// Sockets held after their sessions, at most, per origin and in all: viewers coming and going as
// fast as they can hold a bounded number of descriptors; the oldest of the origin holding most is
// let go first.
constexpr size_t kLingerPerOrigin = 16;
constexpr size_t kLingerMax = 64;
constexpr char kSsoPrefix[] = "SingleSignOn";

// Written by run_mini_coordinator before the accept thread starts; only read afterwards. The copy
// holds the conference key for the life of the process: every viewer's check needs it.
struct MiniState {
  Mutex start_lock;
  Connection* listener = nullptr;
  int port = 0;
  char copy[256] = {};    // ID part, NUL, key part
  const char* id_part = copy;
  const char* expected_id = copy;
  const char* key = "";
};

MiniState& state() {
  // Never destroyed: the accept thread blocks on the listener until the process ends.
  static MiniState& s = *new MiniState;
  return s;
}

namespace net = zyk::platform::net;
using zyk::rdv::printable;

zyk::rdv::Place_limits place_limits() {
  return {kMaxHandshakes, kHandshakesPerOrigin, g_greeting_grace_ms.load() * 1000000,
          g_proof_grace_ms.load() * 1000000};
}

// Where the places rule's draws start: a crowd cannot tell which of its callers a tie will end.
uint64_t first_luck() {
  uint64_t seed = 0;
  if (!zyk::platform::random_bytes(&seed, sizeof seed)) seed = uint64_t(net::deadline_after_ms(0));
  return seed;
}

// One string as mini_get_string reads it, a byte at a time so nothing after its NUL is taken;
// deadline_ns 0 waits without limit.
int get_string(int sock, char* buf, int max, int64_t deadline_ns) {
  if (max < 1) return -1;
  int count = 0;
  for (;;) {
    char c;
    if (!net::recv_exact_until(sock, &c, 1, deadline_ns)) return -1;
    buf[count++] = c;
    if (c == '\0') return count;
    if (count == max) {
      buf[max - 1] = '\0';
      return max;
    }
  }
}

// The handshakes in progress, oldest first. A connection thread takes its socket out before it
// closes it, so a socket found here is still the handshake's own.
struct Handshake {
  int sock;
  zyk::rdv::Place place;
  int strings_read;  // of the caller's two, by its connection thread
};

struct Handshakes {
  Mutex lock;
  std::list<Handshake> places;
  // The ages of origins whose callers went without passing, for their next caller.
  zyk::place::Recent_ages ages{kRecentOrigins, kRecentAgeMs * 1000000};
  std::mt19937_64 luck{first_luck()};
};

Handshakes& handshakes() {
  static Handshakes& h = *new Handshakes;  // connection threads may outlive exit's destructors
  return h;
}

// How far the caller has come by what it sent, read or not (protocol/mini_places.h).
void judge_by_what_arrived(Handshake& h, int64_t now) {
  int waiting = 0;
  char peek[2 * kMiniStringMax];
  long n = 0;
  if (h.place.stage == zyk::rdv::Handshake_stage::key_check) {
    if (ioctl(h.sock, FIONREAD, &waiting) != 0) waiting = 0;
  } else {
    n = recv(h.sock, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
  }
  zyk::rdv::judge_by_what_arrived(h.place, h.strings_read, peek, n, waiting, kProofBytes, now);
}

void report_busy_locked() {
  vlog.every(std::chrono::milliseconds(kRefusalReportMs))
      .always(
          "HBQ: mini coordinator busy, a caller hung up on or turned away for a newer caller "
          "(at most %zu handshakes, %zu from one address or local user)\n",
          kMaxHandshakes, kHandshakesPerOrigin);
}

struct Penalties {
  Mutex lock;
  zyk::rdv::Penalty_table table{kPenaltyRules};
};

Penalties& penalties() {
  static Penalties& p = *new Penalties;  // connection threads may outlive exit's destructors
  return p;
}

// One of origin's callers failed its greeting or its key check by what it sent.
void note_failure(uint64_t origin) {
  Penalties& p = penalties();
  std::lock_guard<Mutex> hold(p.lock);
  p.table.failed(origin, net::deadline_after_ms(0));
}

// When origin's penalty for its callers' failures ends, 0 when it is not refused; a refusal is
// reported once in 10 s.
int64_t refused_for_failures(uint64_t origin) {
  Penalties& p = penalties();
  std::lock_guard<Mutex> hold(p.lock);
  const int64_t until = p.table.refused_until(origin, net::deadline_after_ms(0));
  if (until == 0) return 0;
  vlog.every(std::chrono::milliseconds(kRefusalReportMs))
      .always("HBQ: mini coordinator turning away callers of an address or local user whose callers "
              "failed (refused for %lld ms at first, doubling up to %lld ms)\n",
              static_cast<long long>(kPenaltyRules.first_ns / 1000000),
              static_cast<long long>(kPenaltyRules.longest_ns / 1000000));
  return until;
}

// Refused callers' sockets, held without a word until their origin's penalty ends, all by one
// thread: a crowd that calls again the moment it is closed would otherwise keep the accept thread
// busy with accepts and closes. Bounded per origin and in all, as lingering sockets are.
zyk::rdv::Held_sockets& penalty_box() {
  // Its thread outlives exit's destructors.
  static auto& box = *new zyk::rdv::Held_sockets(kHeldRefusedMax, kHeldRefusedPerOrigin);
  return box;
}

// Counts sock in, ending another handshake for it when the places rule says so; false when it is
// turned away (the caller closes it). A caller ended for a newcomer of another origin counts
// against its own.
bool begin_handshake(int sock, uint64_t origin) {
  Handshakes& h = handshakes();
  uint64_t ended_origin = 0;
  bool ended_for_another = false;
  {
    std::lock_guard<Mutex> hold(h.lock);
    std::vector<zyk::rdv::Place> places;
    places.reserve(h.places.size());
    const int64_t now = net::deadline_after_ms(0);
    for (Handshake& p : h.places) {
      judge_by_what_arrived(p, now);
      places.push_back(p.place);
    }
    const zyk::rdv::Place_limits limits = place_limits();
    const zyk::rdv::Place_choice choice =
        zyk::rdv::choose_place(places, origin, limits, now, h.luck());
    if (choice.evict >= 0) {
      auto it = std::next(h.places.begin(), choice.evict);
      net::shutdown_socket(it->sock);
      h.ages.went(it->place.origin, zyk::rdv::place_age(it->place, now), now);
      ended_origin = it->place.origin;
      ended_for_another = ended_origin != origin;
      h.places.erase(it);
    }
    if (choice.evict >= 0 || !choice.admit) report_busy_locked();
    if (!choice.admit) {
      h.ages.went(origin, h.ages.age_of_newcomer(origin, now), now);
      return false;
    }
    const zyk::rdv::Place place{origin, zyk::rdv::Handshake_stage::silent, now,
                                h.ages.age_of_newcomer(origin, now)};
    h.places.push_back({sock, place, 0});
  }
  if (ended_for_another) note_failure(ended_origin);
  return true;
}

// Whether sock's handshake still holds its place (it was not ended for a newcomer).
bool holds_place(int sock) {
  Handshakes& h = handshakes();
  std::lock_guard<Mutex> hold(h.lock);
  for (const Handshake& p : h.places) {
    if (p.sock == sock) return true;
  }
  return false;
}

// The handshake on sock has come to stage (never back).
void advance_handshake(int sock, zyk::rdv::Handshake_stage stage) {
  Handshakes& h = handshakes();
  std::lock_guard<Mutex> hold(h.lock);
  for (Handshake& p : h.places) {
    if (p.sock != sock || p.place.stage >= stage) continue;
    p.place.stage = stage;
    if (stage == zyk::rdv::Handshake_stage::key_check) p.place.since_ns = net::deadline_after_ms(0);
  }
}

// The connection thread has taken the caller's identity string off the socket.
void note_identity_read(int sock) {
  Handshakes& h = handshakes();
  std::lock_guard<Mutex> hold(h.lock);
  for (Handshake& p : h.places) {
    if (p.sock == sock) p.strings_read = 1;
  }
}

// The handshake on sock is over; one that did not pass leaves its age to its origin's next caller.
void end_handshake(int sock, bool passed) {
  Handshakes& h = handshakes();
  std::lock_guard<Mutex> hold(h.lock);
  for (auto it = h.places.begin(); it != h.places.end(); ++it) {
    if (it->sock != sock) continue;
    const int64_t now = net::deadline_after_ms(0);
    if (!passed) h.ages.went(it->place.origin, zyk::rdv::place_age(it->place, now), now);
    h.places.erase(it);
    return;
  }
}

// Waits until sock has bytes (or has ended) before the deadline, and counts it as spoken then,
// before anything is taken from it.
void note_when_spoken(int sock, int64_t deadline_ns) {
  for (;;) {
    const int64_t left_ns = deadline_ns - net::deadline_after_ms(0);
    if (left_ns <= 0) return;
    pollfd p{sock, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left_ns / 1000000) + 1);
    if (r > 0) break;
    if (r < 0 && errno != EINTR) return;
  }
  advance_handshake(sock, zyk::rdv::Handshake_stage::spoken);
}

// The sender's side of the handshake after its greeting, up to and including the key check.
// Every line is one a crowd of callers could have printed at its own pace: each is let through
// once a second, with the count of those held back. A caller that sent a wrong word counts
// against its origin; one that said nothing in time does not, nor one ended for a newcomer here
// (that counts when it is ended, for a newcomer of another origin only).
bool handshake(Connection& conn, uint64_t origin) {
  MiniState& s = state();
  const int sock = conn.get_fd();
  const int64_t deadline = net::deadline_after_ms(kSilentClientMs);

  char reply[kMiniStringMax];
  note_when_spoken(sock, deadline);
  int n = get_string(sock, reply, sizeof reply, deadline);
  if (n < 1) reply[0] = '\0';
  vlog.every_second().always("HBQ: Mini-coordinator got response %s\n",
                             printable(reply).c_str());
  if (n < static_cast<int>(sizeof kMiniReceiverIdentity) ||
      std::memcmp(reply, kMiniReceiverIdentity, sizeof kMiniReceiverIdentity) != 0) {
    vlog.every_second().always("HBQ: mini Coordinator rejecting an unanticipated caller\n");
    if (n >= 1) note_failure(origin);
    return false;
  }
  note_identity_read(sock);

  n = get_string(sock, reply, sizeof reply, deadline);
  if (n < 1) reply[0] = '\0';
  vlog.every_second().always("HBQ: Mini-coordinator got response %s\n",
                             printable(reply).c_str());
  if (n < 1 || std::strcmp(reply, s.expected_id) != 0) {
    // The expected ID is printed for the one who reads the output, not at a caller's pace.
    vlog.every_second().always("HBQ: mini Coordinator rejecting wrong conference ID\n");
    vlog.every_second().always("received(%s)\n", printable(reply).c_str());
    vlog.every_second().always("expected(%s)\n", s.expected_id);
    if (n >= 1) note_failure(origin);
    return false;
  }
  advance_handshake(sock, zyk::rdv::Handshake_stage::key_check);
  const int64_t check_began = net::deadline_after_ms(0);
  if (check_keys_unreported(s.key, KeySide::sender, conn) != Key_check::match) {
    vlog.every_second().always("HBQ: keys do not match\n");
    // A wrong proof, or a hang-up, before the check's deadline; not a stall, nor an end for a
    // newcomer.
    const bool before_deadline = net::deadline_after_ms(0) - check_began < kSilentClientMs * 1000000;
    if (before_deadline && holds_place(sock)) note_failure(origin);
    return false;
  }
  vlog.trace("keys match\n");
  return true;
}

// One step of reading a held viewer's "first message"; false when the socket is done with. Once
// it has come the socket is held for the linger time without being read.
bool read_first_message(zyk::rdv::Held_sockets::Socket& h) {
  for (;;) {
    char c;
    const ssize_t r = recv(h.sock, &c, 1, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (c != '\0' && h.message.size() + 1 < static_cast<size_t>(kMiniStringMax)) {
      h.message += c;
      continue;
    }
    vlog.every_second().always("first message received is %s\n",
                               printable(h.message.c_str()).c_str());
    vlog.every_second().always("exiting in 100 seconds\n");
    h.until_ns = net::deadline_after_ms(kLingerMs);
    h.watch = false;
    h.message.clear();
    return true;
  }
}

// Served viewers' sockets after their sessions: each one's "first message" is read, then the
// socket is held for the linger time, all by one thread, so a viewer's thread ends with its
// session.
zyk::rdv::Held_sockets& lingerer() {
  // Its thread outlives exit's destructors.
  static auto& l = *new zyk::rdv::Held_sockets(
      kLingerMax, kLingerPerOrigin, &read_first_message, [](const zyk::rdv::Held_sockets::Socket& h) {
        if (h.watch) vlog.every_second().always("exiting in 100 seconds\n");
      });
  return l;
}

// One accepted viewer: its handshake, then the bridge; afterwards its socket lingers without it.
void serve_viewer(int sock, uint64_t origin) {
  auto conn = std::make_unique<Connection>(sock);  // closes the socket when it goes
  const bool passed = handshake(*conn, origin);
  end_handshake(sock, passed);
  if (!passed) return;
  MiniState& s = state();
  vlog.every_second().always("HBQ: Mini-coordinator calling bridge function with authstring %s\n",
                             s.id_part);
  call_bridge(sock);

  vlog.every_second().always(" first message should be %s\n", s.id_part);
  lingerer().hold(std::move(conn), origin, net::deadline_after_ms(kFirstMessageMs), true);
}

void accept_loop(Connection* listener) {
  // The key's derivation is done once, here, so that no caller's key check waits for it and its
  // proof grace measures the caller alone. As in a key check, OpenSSL is asked not to tear itself
  // down at exit under this thread, and the thread's OpenSSL state goes when the derivation ends.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  unsigned char warm[zyk::rdv::kKeySecretBytes];
  zyk::rdv::key_check_secret(state().key, warm);
  OPENSSL_cleanse(warm, sizeof warm);
  OPENSSL_thread_stop();
  for (;;) {
    int sock = listener->accept(kAcceptBuffer, 0);
    if (sock <= 0) {
      zyk::platform::sleep_ms(kAcceptRetryMs);
      continue;
    }
    // A caller of a source refused for its callers' failures gets no thread, no greeting, no
    // look at the places: it is held unanswered until the penalty ends.
    zyk::place::Origin origin = 0;
    if (!zyk::place::origin_of(sock, &origin)) {
      Connection gone(sock);  // gone before it could be served
      continue;
    }
    if (const int64_t until = refused_for_failures(origin)) {
      penalty_box().hold(std::make_unique<Connection>(sock), origin, until, false);
      continue;
    }
    if (!begin_handshake(sock, origin)) {
      Connection refused(sock);
      continue;
    }
    vlog.every_second().always("HBQ: Minicoordinator has caller on %d\n", sock);
    // Greeted at once, from here: a viewer's reply then waits for nobody's thread start, and
    // until it comes the caller is one that has not spoken. A fresh socket takes the 25 bytes.
    vlog.every_second().always("HBQ: Mini-coordinator identifying with %s\n",
                               kMiniCoordinatorIdentity);
    send(sock, kMiniCoordinatorIdentity, sizeof kMiniCoordinatorIdentity,
         MSG_NOSIGNAL | MSG_DONTWAIT);
    if (!zyk::platform::start_detached([sock, origin] { serve_viewer(sock, origin); })) {
      end_handshake(sock, true);
      Connection dropped(sock);
    }
  }
}

void split_authstring(MiniState& s, const char* authstring) {
  std::snprintf(s.copy, sizeof s.copy, "%s", authstring ? authstring : "");
  char* colon = std::strchr(s.copy, ':');
  // Without a ':' the key part is empty (start-up always writes one).
  if (colon) {
    *colon = '\0';
    s.key = colon + 1;
  } else {
    s.key = "";
  }
  s.id_part = s.copy;
  const size_t prefix = sizeof kSsoPrefix - 1;
  s.expected_id = std::strncmp(s.copy, kSsoPrefix, prefix) == 0 ? s.copy + prefix : s.copy;
}

}  // namespace

int run_mini_coordinator(const char* authstring) {
  MiniState& s = state();
  s.start_lock.lock();
  if (s.port) {
    int port = s.port;
    s.start_lock.unlock();
    return port;
  }
  if (!s.listener) s.listener = new Connection;
  split_authstring(s, authstring);
  vlog.always("HBQ:miniCoordinator\n");

  int port = kFirstPort;
  while (s.listener->listen(port, kBacklog, 0) <= 0) {
    vlog.always("HBQ: listen on %d failed, trying next\n", port);
    if (port == kLastPort) {
      s.start_lock.unlock();
      return 0;
    }
    ++port;
  }
  vlog.always("HBQ: miniCoordinator listening on %d\n", port);
  Connection* listener = s.listener;
  if (!zyk::platform::start_detached([listener] { accept_loop(listener); })) {
    listener->close_listener();
    s.start_lock.unlock();
    return 0;
  }
  s.port = port;
  s.start_lock.unlock();
  return port;
}

void set_mini_place_graces(int64_t greeting_ms, int64_t proof_ms) {
  g_greeting_grace_ms.store(greeting_ms > 0 ? greeting_ms : kGreetingGraceMs);
  g_proof_grace_ms.store(proof_ms > 0 ? proof_ms : kProofGraceMs);
}

void forget_mini_caller_history() {
  {
    Penalties& p = penalties();
    std::lock_guard<Mutex> hold(p.lock);
    p.table = zyk::rdv::Penalty_table(kPenaltyRules);
  }
  Handshakes& h = handshakes();
  std::lock_guard<Mutex> hold(h.lock);
  h.ages = zyk::place::Recent_ages(kRecentOrigins, kRecentAgeMs * 1000000);
}

int mini_get_string(int sock, char* buf, int max) { return get_string(sock, buf, max, 0); }

int mini_get_string_until(int sock, char* buf, int max, int64_t deadline_ns) {
  return get_string(sock, buf, max, deadline_ns);
}
