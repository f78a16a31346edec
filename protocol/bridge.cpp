/*
 * Holds the process-wide bridge callback and defines the Caller members that hand a key-checked
 * data socket on: the sender side calls the stored callback, while the viewer's bridge thread
 * calls its JoinCallback and then frees the peer connection.
 */
#include "protocol/bridge.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "common/log.h"
#include "common/zyk_common.h"
#include "protocol/caller.h"
#include "protocol/connection.h"

static const zyk::log vlog("protocol.bridge");

namespace {

// Atomic, so a set from one thread and calls from servicer threads need no lock; null means none
// is stored.
std::atomic<BridgeCallback> g_bridge{nullptr};

}  // namespace

int set_bridge_callback(BridgeCallback cb) {
  g_bridge.store(cb);
  return 0;
}

bool current_bridge_is_set() { return g_bridge.load() != nullptr; }

int call_bridge(int sock) {
  BridgeCallback cb = g_bridge.load();
  return cb ? cb(sock) : 0;
}

int Caller::s_bridge(int sock) { return call_bridge(sock); }

Key_check Caller::compare_keys(Connection& data) {
  std::string own = key();
  const Key_check match =
      check_keys(own.c_str(), role() == kSender ? KeySide::sender : KeySide::viewer, data);
  // Zeroes the local copy of the key once the check is done, so it does not linger in freed
  // memory.
  OPENSSL_cleanse(own.data(), own.size());
  return match;
}

void* Caller::jrt_pt() {
  if (!m_callback) {
    vlog.always("HBQ: new bridge function fails, address is NULL\n");
    return nullptr;
  }
  // With no peer connection the callback still runs, with socket 0.
  m_callback(m_user, m_peer ? m_peer->get_fd() : 0);
  vlog.trace("returning from bridge to jrt remoteseat\n");
  return nullptr;
}

// The Caller outlives this thread: its destructor, and "Adios ", wait for it.
int Caller::s_jrt_pt(void* arg) {
  Caller* caller = static_cast<Caller*>(arg);
  caller->jrt_pt();
  // Only after the callback returns is the peer connection deleted, which closes its socket.
  delete caller->m_peer;
  caller->m_peer = nullptr;
  return 0;
}
