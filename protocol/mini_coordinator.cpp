#include "protocol/mini_coordinator.h"

#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>

#include "common/zyk_common.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "protocol/bridge.h"
#include "protocol/connection.h"
#include "protocol/printable.h"
#include "platform/sync.h"

namespace {

constexpr int kFirstPort = 7300;
constexpr int kLastPort = 7400;
constexpr int kBacklog = 1000;
constexpr int kAcceptBuffer = 1048576;
// A client that has not finished its part of the handshake by then is dropped, so silent clients
// cannot pile up threads and descriptors.
constexpr int64_t kSilentClientMs = 10000;
// Callers in their handshake at once. A caller that finds every place taken takes the place of
// the oldest, whose handshake is ended: a flood of connections that never finish costs a bounded
// number of threads and descriptors and cannot keep a real viewer out (a conference has few
// viewers, and each finishes its handshake in well under a second).
constexpr size_t kMaxHandshakes = 32;
// Handshakes ended for newer callers are reported once per this long, not once each.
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

// The sockets of the handshakes in progress, oldest first. A connection thread takes its socket
// out before it closes it, so a socket found here is still the handshake's own.
struct Handshakes {
  Mutex lock;
  std::list<int> sockets;
  int64_t next_report_ns = 0;
};

Handshakes& handshakes() {
  static Handshakes& h = *new Handshakes;  // connection threads may outlive exit's destructors
  return h;
}

// Counts sock in; with every place taken, the oldest handshake is shut down (its thread then
// fails it at once and ends) and sock takes its place.
void begin_handshake(int sock) {
  Handshakes& h = handshakes();
  std::lock_guard<Mutex> hold(h.lock);
  if (h.sockets.size() >= kMaxHandshakes) {
    net::shutdown_socket(h.sockets.front());
    h.sockets.pop_front();
    const int64_t now = net::deadline_after_ms(0);
    if (now >= h.next_report_ns) {
      fprintf(stderr, "HBQ: mini coordinator busy with %zu handshakes, hanging up on the oldest\n",
              kMaxHandshakes);
      h.next_report_ns = net::deadline_after_ms(kRefusalReportMs);
    }
  }
  h.sockets.push_back(sock);
}

void end_handshake(int sock) {
  Handshakes& h = handshakes();
  std::lock_guard<Mutex> hold(h.lock);
  h.sockets.remove(sock);  // gone already when a newer caller took its place
}

// The sender's side of the handshake up to and including the key check.
bool handshake(Connection& conn) {
  MiniState& s = state();
  const int sock = conn.get_fd();
  const int64_t deadline = net::deadline_after_ms(kSilentClientMs);

  fprintf(stderr, "HBQ: Mini-coordinator identifying with %s\n", kMiniCoordinatorIdentity);
  conn.write(kMiniCoordinatorIdentity, sizeof kMiniCoordinatorIdentity);

  char reply[kMiniStringMax];
  int n = get_string(sock, reply, sizeof reply, deadline);
  if (n < 1) reply[0] = '\0';
  fprintf(stderr, "HBQ: Mini-coordinator got response %s\n", printable(reply).c_str());
  if (n < static_cast<int>(sizeof kMiniReceiverIdentity) ||
      std::memcmp(reply, kMiniReceiverIdentity, sizeof kMiniReceiverIdentity) != 0) {
    fputs("HBQ: mini Coordinator rejecting an unanticipated caller\n", stderr);
    return false;
  }

  n = get_string(sock, reply, sizeof reply, deadline);
  if (n < 1) reply[0] = '\0';
  fprintf(stderr, "HBQ: Mini-coordinator got response %s\n", printable(reply).c_str());
  if (n < 1 || std::strcmp(reply, s.expected_id) != 0) {
    fputs("HBQ: mini Coordinator rejecting wrong conference ID\n", stderr);
    fprintf(stderr, "received(%s)\n", printable(reply).c_str());
    fprintf(stderr, "expected(%s)\n", s.expected_id);
    return false;
  }
  return compare_keys(s.key, KeySide::sender, conn) != 0;
}

// One accepted viewer: its handshake, then the bridge.
void serve_viewer(int sock) {
  Connection conn(sock);  // closes the socket on every way out
  const bool passed = handshake(conn);
  end_handshake(sock);
  if (!passed) return;
  MiniState& s = state();
  fprintf(stderr, "HBQ: Mini-coordinator calling bridge function with authstring %s\n", s.id_part);
  call_bridge(conn.get_fd());

  fprintf(stderr, " first message should be %s\n", s.id_part);
  char reply[kMiniStringMax];
  const int n = get_string(conn.get_fd(), reply, sizeof reply,
                           net::deadline_after_ms(kSilentClientMs));
  if (n < 1) {
    conn.Close();
  } else {
    fprintf(stderr, "first message received is %s\n", printable(reply).c_str());
  }
  fputs("exiting in 100 seconds\n", stderr);
  zyk::platform::sleep_ms(kLingerMs);
}

void accept_loop(Connection* listener) {
  for (;;) {
    int sock = listener->accept(kAcceptBuffer, 0);
    if (sock <= 0) {
      zyk::platform::sleep_ms(kAcceptRetryMs);
      continue;
    }
    begin_handshake(sock);
    fprintf(stderr, "HBQ: Minicoordinator has caller on %d\n", sock);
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
  fputs("HBQ:miniCoordinator\n", stderr);

  int port = kFirstPort;
  while (s.listener->listen(port, kBacklog, 0) <= 0) {
    fprintf(stderr, "HBQ: listen on %d failed, trying next\n", port);
    if (port == kLastPort) {
      s.start_lock.unlock();
      return 0;
    }
    ++port;
  }
  fprintf(stderr, "HBQ: miniCoordinator listening on %d\n", port);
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
