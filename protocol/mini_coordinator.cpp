#include "protocol/mini_coordinator.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <list>
#include <mutex>
#include <vector>

#include "common/log.h"
#include "common/zyk_common.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "protocol/bridge.h"
#include "protocol/connection.h"
#include "protocol/mini_places.h"
#include "protocol/printable.h"

static const zyk::log vlog("protocol.mini_coordinator");

namespace {

constexpr int kFirstPort = 7300;
constexpr int kLastPort = 7400;
constexpr int kBacklog = 1000;
constexpr int kAcceptBuffer = 1048576;
// A client that has not finished its part of the handshake by then is dropped, so silent clients
// cannot pile up threads and descriptors.
constexpr int64_t kSilentClientMs = 10000;
// Callers in their handshake at once (protocol/mini_places.h says who makes way for a newcomer):
// a flood of connections that never finish costs a bounded number of threads and descriptors.
constexpr size_t kMaxHandshakes = 32;
// Places one origin (a remote address, or a local user of this host) holds at most: half, so a
// crowd from one origin leaves the other half to everyone else, this host's plug-in and remoteseat
// included, and its own newcomers end only its own callers that have not spoken. A conference has
// few viewers, and each is past its greeting within a round trip.
constexpr size_t kHandshakesPerOrigin = kMaxHandshakes / 2;
static_assert(kHandshakesPerOrigin < kMaxHandshakes, "one origin never takes every place");
// Handshakes ended or callers turned away for newer callers are reported once per this long.
constexpr int64_t kRefusalReportMs = 10000;
// A failing accept is tried again after this pause instead of spinning.
constexpr long kAcceptRetryMs = 100;
// How long a connection thread holds the socket after its viewer's session ended.
constexpr long kLingerMs = 100000;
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
  uint64_t origin;
  zyk::rdv::Handshake_stage stage;
};

struct Handshakes {
  Mutex lock;
  std::list<Handshake> places;
};

Handshakes& handshakes() {
  static Handshakes& h = *new Handshakes;  // connection threads may outlive exit's destructors
  return h;
}

// Where a caller comes from: its remote address, or on this host (127/8, where any user can call
// from every loopback address) the user owning its socket, above every address.
uint64_t origin_of(int sock) {
  sockaddr_in peer{};
  if (!net::peer_address(sock, &peer)) return 0;
  const uint32_t address = ntohl(peer.sin_addr.s_addr);
  uint32_t user = 0;
  if ((address >> 24) == 127 && net::local_peer_user(sock, &user)) {
    return (uint64_t{1} << 32) | user;
  }
  return address;
}

bool bytes_waiting(int sock) {
  int n = 0;
  return ioctl(sock, FIONREAD, &n) == 0 && n > 0;
}

void report_busy_locked() {
  vlog.every(std::chrono::milliseconds(kRefusalReportMs))
      .always(
          "HBQ: mini coordinator busy, a caller that had not named the conference hung up on or "
          "turned away (at most %zu handshakes, %zu from one address or local user)\n",
          kMaxHandshakes, kHandshakesPerOrigin);
}

// Counts sock in, ending another handshake for it when the places rule says so; false when it is
// turned away (the caller closes it).
bool begin_handshake(int sock) {
  const uint64_t origin = origin_of(sock);
  Handshakes& h = handshakes();
  std::lock_guard<Mutex> hold(h.lock);
  std::vector<zyk::rdv::Place> places;
  places.reserve(h.places.size());
  for (Handshake& p : h.places) {
    // Bytes that arrived count as spoken before the connection thread has read them.
    if (p.stage == zyk::rdv::Handshake_stage::silent && bytes_waiting(p.sock)) {
      p.stage = zyk::rdv::Handshake_stage::spoken;
    }
    places.push_back({p.origin, p.stage});
  }
  const zyk::rdv::Place_choice choice =
      zyk::rdv::choose_place(places, origin, kMaxHandshakes, kHandshakesPerOrigin);
  if (choice.evict >= 0) {
    auto it = std::next(h.places.begin(), choice.evict);
    net::shutdown_socket(it->sock);
    h.places.erase(it);
  }
  if (choice.evict >= 0 || !choice.admit) report_busy_locked();
  if (!choice.admit) return false;
  h.places.push_back({sock, origin, zyk::rdv::Handshake_stage::silent});
  return true;
}

// The handshake on sock has come to stage (never back).
void advance_handshake(int sock, zyk::rdv::Handshake_stage stage) {
  Handshakes& h = handshakes();
  std::lock_guard<Mutex> hold(h.lock);
  for (Handshake& p : h.places) {
    if (p.sock == sock && p.stage < stage) p.stage = stage;
  }
}

void end_handshake(int sock) {
  Handshakes& h = handshakes();
  std::lock_guard<Mutex> hold(h.lock);
  h.places.remove_if([sock](const Handshake& p) { return p.sock == sock; });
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
bool handshake(Connection& conn) {
  MiniState& s = state();
  const int sock = conn.get_fd();
  const int64_t deadline = net::deadline_after_ms(kSilentClientMs);

  char reply[kMiniStringMax];
  note_when_spoken(sock, deadline);
  int n = get_string(sock, reply, sizeof reply, deadline);
  if (n < 1) reply[0] = '\0';
  vlog.always("HBQ: Mini-coordinator got response %s\n", printable(reply).c_str());
  if (n < static_cast<int>(sizeof kMiniReceiverIdentity) ||
      std::memcmp(reply, kMiniReceiverIdentity, sizeof kMiniReceiverIdentity) != 0) {
    vlog.always("HBQ: mini Coordinator rejecting an unanticipated caller\n");
    return false;
  }

  n = get_string(sock, reply, sizeof reply, deadline);
  if (n < 1) reply[0] = '\0';
  vlog.always("HBQ: Mini-coordinator got response %s\n", printable(reply).c_str());
  if (n < 1 || std::strcmp(reply, s.expected_id) != 0) {
    vlog.always("HBQ: mini Coordinator rejecting wrong conference ID\n");
    vlog.always("received(%s)\n", printable(reply).c_str());
    vlog.always("expected(%s)\n", s.expected_id);
    return false;
  }
  advance_handshake(sock, zyk::rdv::Handshake_stage::key_check);
  return compare_keys(s.key, KeySide::sender, conn) != 0;
}

// One accepted viewer: its handshake, then the bridge.
void serve_viewer(int sock) {
  Connection conn(sock);  // closes the socket on every way out
  const bool passed = handshake(conn);
  end_handshake(sock);
  if (!passed) return;
  MiniState& s = state();
  vlog.always("HBQ: Mini-coordinator calling bridge function with authstring %s\n", s.id_part);
  call_bridge(conn.get_fd());

  vlog.always(" first message should be %s\n", s.id_part);
  char reply[kMiniStringMax];
  const int n = get_string(conn.get_fd(), reply, sizeof reply,
                           net::deadline_after_ms(kSilentClientMs));
  if (n < 1) {
    conn.Close();
  } else {
    vlog.always("first message received is %s\n", printable(reply).c_str());
  }
  vlog.always("exiting in 100 seconds\n");
  zyk::platform::sleep_ms(kLingerMs);
}

void accept_loop(Connection* listener) {
  for (;;) {
    int sock = listener->accept(kAcceptBuffer, 0);
    if (sock <= 0) {
      zyk::platform::sleep_ms(kAcceptRetryMs);
      continue;
    }
    if (!begin_handshake(sock)) {
      Connection refused(sock);
      continue;
    }
    vlog.always("HBQ: Minicoordinator has caller on %d\n", sock);
    // Greeted at once, from here: a viewer's reply then waits for nobody's thread start, and
    // until it comes the caller is one that has not spoken. A fresh socket takes the 25 bytes.
    vlog.always("HBQ: Mini-coordinator identifying with %s\n", kMiniCoordinatorIdentity);
    send(sock, kMiniCoordinatorIdentity, sizeof kMiniCoordinatorIdentity,
         MSG_NOSIGNAL | MSG_DONTWAIT);
    if (!zyk::platform::start_detached([sock] { serve_viewer(sock); })) {
      end_handshake(sock);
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

int mini_get_string(int sock, char* buf, int max) { return get_string(sock, buf, max, 0); }

int mini_get_string_until(int sock, char* buf, int max, int64_t deadline_ns) {
  return get_string(sock, buf, max, deadline_ns);
}
