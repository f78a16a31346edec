#include "receiver/plugin/jrt_srvr.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/log.h"
#include "common/zyk_common.h"
#include "platform/thread.h"
#include "protocol/bridge.h"
#include "protocol/printable.h"
#include "protocol/viewer/joinwire.h"
#include "receiver/engine/receiver.h"
#include "receiver/plugin/render.h"

static const zyk::log vlog("receiver.plugin.jrt_srvr");

// The conference ID comes from the viewer's payload, that is from the VNC server: escaped.
void print_sso_fields(const sso_fields& f) {
  if (!f.single_sign_on) return;
  vlog.trace("doing single-sign-on\n");
  if (f.mini_port_named) vlog.always("detected mini-coordinator port of %d\n", f.mini_port);
  vlog.trace("ID =%s\n", zyk::rdv::printable(f.conferenceID).c_str());
}

Jrt_srvr::Jrt_srvr() { vlog.trace(" creating new Jrt_srvr \n"); }

int Jrt_srvr::start(const char* host_text, const char* payload, int32_t length) {
  vlog.trace("remoteseat <host> <conferenceID> <conferenceKey> <nickname>\n");
  m_fields = parse_sso_text(host_text, payload, length > 0 ? size_t(length) : 0);
  print_sso_fields(m_fields);
  // The viewer side has no bridge callback of the sender's kind.
  set_bridge_callback(nullptr);
  std::shared_ptr<Jrt_srvr> self = shared_from_this();
  zyk::platform::start_detached([self] { s_protocol_thread(self.get()); });
  return 1;
}

namespace {

std::atomic<Jrt_srvr::retired_fn> g_on_retired{nullptr};
std::atomic<long> g_first_rejoin_ms{Jrt_srvr::kFirstRejoinMs};
std::atomic<long> g_longest_rejoin_ms{Jrt_srvr::kLongestRejoinMs};

}  // namespace

void Jrt_srvr::set_retired_callback(retired_fn fn) { g_on_retired.store(fn); }

void Jrt_srvr::set_rejoin_delays(long first_ms, long longest_ms) {
  g_first_rejoin_ms.store(first_ms > 0 ? first_ms : kFirstRejoinMs);
  g_longest_rejoin_ms.store(longest_ms > 0 ? longest_ms : kLongestRejoinMs);
}

bool Jrt_srvr::retire_unless_in_session() {
  {
    std::lock_guard<Mutex> hold(m_lock);
    if (m_in_session) return false;
    m_retired = true;
  }
  m_wake.signal();
  return true;
}

bool Jrt_srvr::retired() {
  std::lock_guard<Mutex> hold(m_lock);
  return m_retired;
}

// A join that delivered no session that was set up (the sender was not there yet, was held up or
// full) is tried again: a host started while the sender could not be reached, or served as many
// viewers as it can, would otherwise never show it.
void Jrt_srvr::join_until_done() {
  const sso_fields& f = m_fields;
  if (f.key_unusable) {
    // Never joined with no key or a cut one in its place: this sender is not shown.
    vlog.always("HBQ: the conference key cannot be used as given; not joining the sender\n");
    return;
  }
  long wait_ms = g_first_rejoin_ms.load();
  for (;;) {
    joinwire(f.host, f.nickname, f.conferenceID, f.conferenceKey, f.mini_port,
             &Jrt_srvr::s_bridge_callback, this);
    {
      std::lock_guard<Mutex> hold(m_lock);
      if (m_paired || m_retired) return;
    }
    vlog.always("HBQ: no session with the sender yet; joining again in %ld ms\n", wait_ms);
    m_wake.wait(wait_ms);
    if (retired()) return;
    wait_ms = std::min(wait_ms * 2, g_longest_rejoin_ms.load());
  }
}

int Jrt_srvr::s_protocol_thread(Jrt_srvr* server) {
  server->join_until_done();
  vlog.trace("remoteseat pthread_exit-ing from protocol/bridge thread\n");
  // Its sender has gone, or no window needs it: the server retires, and its receiver goes once
  // the last render that uses it is over.
  std::shared_ptr<Jrt_receiver> receiver;
  {
    std::lock_guard<Mutex> hold(server->m_lock);
    server->m_retired = true;
    receiver.swap(server->m_rcvr);
  }
  receiver.reset();
  if (Jrt_srvr::retired_fn on_retired = g_on_retired.load()) on_retired(server);
  return 0;
}

int Jrt_srvr::s_bridge_callback(void* server, int fd) {
  return static_cast<Jrt_srvr*>(server)->bridge_callback(fd);
}

int Jrt_srvr::bridge_callback(int fd) {
  {
    std::lock_guard<Mutex> hold(m_lock);
    if (m_retired) return fd;  // no window needs it any more
    m_in_session = true;
  }
  vlog.trace("New bridging mechanism called\n\n");
  auto receiver = std::make_shared<Jrt_receiver>(m_fields.host);
  {
    std::lock_guard<Mutex> hold(m_lock);
    m_rcvr = receiver;
  }
  receiver->bridge_receiver(fd);
  {
    std::lock_guard<Mutex> hold(m_lock);
    m_in_session = false;
    // A session that ended in its set-up (the sender full, the set-up failed, or the sender
    // closed during it) is a join that failed: it is made again.
    if (receiver->was_set_up()) m_paired = true;
  }
  vlog.trace("exiting bridge_callback, don't forget to schedule Jrt_srvr for destruction\n\n");
  return fd;
}

std::shared_ptr<Jrt_receiver> Jrt_srvr::receiver() {
  std::lock_guard<Mutex> hold(m_lock);
  return m_rcvr;
}

void Jrt_srvr::render(uint64_t window_id, void* framebuffer, int32_t stride,
                      const hbq_region* region) {
  if (const std::shared_ptr<Jrt_receiver> r = receiver()) {
    receiver_render(*r, window_id, framebuffer, stride, region);
  }
}
