// The sender's data-port servicer: one thread per "Listen ", which opens the data port, reports
// to the coordinator, accepts the viewer, checks the key and hands the socket to the bridge
// callback. It touches the sender's Caller only until its report is sent, since the rendezvous
// thread may destroy that Caller right after (it waits for unreported servicers first).
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "common/log.h"
#include "common/zyk_common.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "protocol/bridge.h"
#include "protocol/caller.h"
#include "protocol/connection.h"
#include "protocol/messages.h"
#include "protocol/printable.h"

static const zyk::log vlog("protocol.servicer");

namespace {

constexpr int kDefaultBuffer = 1048576;
// The coordinator takes an unconfirmed port back after 70 s; the servicer gives it up first.
constexpr int kAcceptLimitMs = 60000;
constexpr size_t kPortTextMax = 99;
// The coordinator takes a port back as soon as its pairing is confirmed, which can be a moment
// before the servicer that accepted on it has closed its listener. A port is reported in use only
// when it stays taken for this long.
constexpr int kListenAttempts = 20;
constexpr long kListenPauseMs = 50;
// The two delays above as the servicers use them; only set_servicer_timing changes them.
std::atomic<int> g_accept_limit_ms{kAcceptLimitMs};
std::atomic<long> g_listen_pause_ms{kListenPauseMs};

struct listen_request {
  uint32_t cookie;
  std::string port;
  Caller* sender;
};

// Servicers per sender Caller that have not reported yet.
struct Reports {
  Mutex lock;
  Event done;
  std::map<const Caller*, int> pending;
};

Reports& reports() {
  static Reports& r = *new Reports;  // servicer threads outlive static destruction
  return r;
}

void report_sent(const Caller* sender) {
  Reports& r = reports();
  r.lock.lock();
  auto it = r.pending.find(sender);
  if (it != r.pending.end() && --it->second == 0) r.pending.erase(it);
  r.lock.unlock();
  r.done.signal();
}

// The accept's buffer size: HBQ_SO_SNDBUF's leading decimal integer (0 without one), 1 MiB when
// the variable is not set.
int accept_buffer_size() {
  char value[80];
  if (zyk_env_lookup("HBQ_SO_SNDBUF", value, sizeof value) < 0) return kDefaultBuffer;
  return static_cast<int>(std::strtol(value, nullptr, 10));
}

// Waits for the viewer, at most kAcceptLimitMs; 0 when none came or the accept failed.
int accept_viewer(Connection& conn, int buffer_size) {
  namespace net = zyk::platform::net;
  if (net::wait_ready(conn.get_listen_fd(), POLLIN,
                      net::deadline_after_ms(g_accept_limit_ms.load())) <= 0)
    return 0;
  return conn.accept(buffer_size, 0);
}

void remoteseat_servicer(listen_request& req) {
  Connection conn;
  const int port = std::atoi(req.port.c_str());
  vlog.trace("trying to listen to port %d %s\n", port, zyk::rdv::printable(req.port).c_str());
  int listening = conn.listen(port, 0, 0);
  for (int attempt = 1; listening <= 0 && attempt < kListenAttempts; ++attempt) {
    zyk::platform::sleep_ms(g_listen_pause_ms.load());
    listening = conn.listen(port, 0, 0);
  }
  vlog.trace("sender listening success=%d \n", listening);
  if (listening <= 0) {
    vlog.trace("sender listening failed, port in use?=%d \n", 0);
    req.sender->reply(kPortInUse, req.cookie, req.port.c_str());
    report_sent(req.sender);
  } else {
    // Copied before the report: after it the Caller may be gone.
    const std::string key = req.sender->key();
    const int buffer_size = accept_buffer_size();
    req.sender->reply(kListening, req.cookie, req.port.c_str());
    report_sent(req.sender);
    req.sender = nullptr;

    int sock = accept_viewer(conn, buffer_size);
    // The port is the coordinator's again once the pairing is confirmed; never keep it bound.
    conn.close_listener();
    if (sock <= 0) {
      vlog.trace("sender accept of receiver failed =%d \n", 0);
    } else {
      vlog.trace("accept of receiver=%d \n", sock);
      if (compare_keys(key.c_str(), KeySide::sender, conn)) {
        if (current_bridge_is_set()) {
          vlog.trace("calling bridge to jrt remoteseat\n");
          call_bridge(sock);
        } else {
          vlog.trace("no bridge for remoteseat\n");
        }
      }
    }
  }
  vlog.trace("exiting remoteseat servicer thread\n");
}

}  // namespace

int start_remoteseat_servicer(Caller* sender, uint32_t cookie, const char* port_text) {
  std::string port = port_text ? port_text : "";
  if (port.size() > kPortTextMax) port.resize(kPortTextMax);
  auto* req = new listen_request{cookie, std::move(port), sender};
  Reports& r = reports();
  r.lock.lock();
  ++r.pending[sender];
  r.lock.unlock();
  if (!zyk::platform::start_detached([req] {
        remoteseat_servicer(*req);
        delete req;
      })) {
    delete req;
    report_sent(sender);
    return EAGAIN;
  }
  return 0;
}

void set_servicer_timing(int accept_limit_ms, long listen_pause_ms) {
  g_accept_limit_ms.store(accept_limit_ms);
  g_listen_pause_ms.store(listen_pause_ms);
}

void wait_remoteseat_reports(Caller* sender) {
  Reports& r = reports();
  r.lock.lock();
  while (r.pending.count(sender)) r.done.wait_unlocked(r.lock, 100);
  r.lock.unlock();
}
