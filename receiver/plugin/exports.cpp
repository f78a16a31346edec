// The plug-in's four exports and the process-wide tables behind them: window id -> server (low
// 32 bits, as the sender's ids are 32-bit) and single-sign-on text -> server. Everything here is
// guarded by the plug-in's startup_lock; servers are never destroyed.
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "common/zyk_common.h"
#include "receiver/engine/hash_table.h"
#include "receiver/engine/receiver.h"
#include "receiver/plugin/hbq_receiver.h"
#include "receiver/plugin/jrt_srvr.h"
#include "receiver/plugin/plugin_backend.h"

namespace {

// Each distinct text starts a server with a thread that stays for the process's life; a host
// handed endless distinct texts must not gather endless threads. Far above the senders one
// viewer shows at a time.
constexpr size_t kMaxServers = 64;
// A single-sign-on text is about 300 bytes at most (three fields of 127 characters and a port);
// the rest of a longer payload is not part of it.
constexpr int32_t kMaxPayloadBytes = 1024;

struct server_tables {
  hash_table* window_servers = hash_create();
  std::map<std::string, Jrt_srvr*> payload_servers;
  bool first_startup = true;
};

// Created on first use, exactly once; never destroyed (threads use it while the process ends).
server_tables& tables() {
  static server_tables& t = *new server_tables;
  return t;
}

// The server for the text, made and started when the text is new; nullptr when no more servers
// may be made. Under startup_lock.
Jrt_srvr* server_for(server_tables& t, const char* host, const char* payload, int32_t length) {
  if (length < 0 || !payload) length = 0;
  if (length > kMaxPayloadBytes) length = kMaxPayloadBytes;
  std::string text(payload ? payload : "", size_t(length));
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
  const auto known = t.payload_servers.find(text);
  if (known != t.payload_servers.end()) {
    zyk_inform(stderr, "repeat sender detected \n");
    zyk_inform(stderr, "retrieved Jrt_srvr %p\n", static_cast<void*>(known->second));
    return known->second;
  }
  if (t.payload_servers.size() >= kMaxServers) {
    std::fprintf(stderr, "HBQ: %zu senders already served; no server for another one\n",
                 t.payload_servers.size());
    return nullptr;
  }
  zyk_inform(stderr, "new sender detected via unique payload\n");
  auto* server = new Jrt_srvr;
  t.payload_servers.emplace(text, server);
  zyk_inform(stderr, "made new Jrt_srvr %p\n", static_cast<void*>(server));
  server->start(host, text.c_str(), int32_t(text.size()));
  return server;
}

void map_window(server_tables& t, uint32_t window, Jrt_srvr* server) {
  Jrt_srvr* const current = static_cast<Jrt_srvr*>(hash_get(window, t.window_servers));
  if (!current) {
    zyk_inform(stderr, "server for window not found, entering this one %p \n",
               static_cast<void*>(server));
    hash_insert(window, server, t.window_servers);
  } else if (current != server) {
    zyk_inform(stderr, "new server for this windowid\n");
    hash_replace(window, server, t.window_servers);
  }
}

}  // namespace

bool HBQ_Startup(uint64_t window_id, const char* host, const char* payload, int32_t length,
                 hbq_frame_ready_fn frame_ready) {
  plugin_state& state = plugin();
  server_tables& t = tables();
  const auto id = int64_t(window_id);
  zyk_inform(stderr, "hbq_startup called\n");
  bool tell = false;
  {
    std::lock_guard<Mutex> hold(state.startup_lock);
    zyk_inform(stderr, "hbq_startup got lock\n");
    if (t.first_startup) {
      // Kept before anything is announced, so that a window swapped before its first
      // registration is told of its image.
      t.first_startup = false;
      state.frame_ready_fn.store(frame_ready);
      receiver_set_window_backend(&plugin_window_backend);
      zyk_inform(stderr, "window is %x\n", uint32_t(window_id));
    }
    if (Jrt_srvr* server = server_for(t, host, payload, length)) {
      map_window(t, uint32_t(window_id), server);
    }
    if (state.registered_windows.insert(id).second) tell = state.parked_windows.count(id) != 0;
  }
  // Without any lock of ours held: the viewer may render from inside frameReady.
  if (tell) announce_frame(id, true, nullptr);
  return true;
}

void HBQ_RenderFrame(uint64_t window_id, void* framebuffer, int32_t stride,
                     const hbq_region* region) {
  Jrt_srvr* server;
  {
    std::lock_guard<Mutex> hold(plugin().startup_lock);
    server = static_cast<Jrt_srvr*>(hash_get(uint32_t(window_id), tables().window_servers));
  }
  zyk_inform(stderr, "render frame for %p %x\n", static_cast<void*>(server), uint32_t(window_id));
  if (server) server->render(window_id, framebuffer, stride, region);
}

void HBQ_Shutdown(uint64_t window_id) {
  zyk_inform(stderr, "HBQ_Receiver shutting down window %x\n", uint32_t(window_id));
  plugin_state& state = plugin();
  {
    std::lock_guard<Mutex> hold(state.startup_lock);
    state.registered_windows.erase(int64_t(window_id));
  }
  // A frameReady of the window that already started ends before this returns; none starts after.
  std::lock_guard<Mutex> fence(state.callback_lock);
}

void HBQ_SetRgbShifts(int32_t, int32_t, int32_t) {
  zyk_inform(stderr, "FIXME: ignoring rgb shifts\n");
}
