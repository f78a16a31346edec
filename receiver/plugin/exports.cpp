// The plug-in's four exports and the process-wide tables behind them: window id -> server (low
// 32 bits, as the sender's ids are 32-bit) and single-sign-on text -> server. Everything here is
// guarded by the plug-in's startup_lock. The tables hold the servers; a server that retires
// (its sender has gone, or no registered window needs it while it still joins) leaves them.
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/log.h"
#include "common/zyk_common.h"
#include "receiver/engine/receiver.h"
#include "receiver/plugin/hbq_receiver.h"
#include "receiver/plugin/jrt_srvr.h"
#include "receiver/plugin/plugin_backend.h"

static const zyk::log vlog("receiver.plugin.exports");

namespace {

// Each distinct text starts a server with a thread that stays until the server retires; a host
// handed endless distinct texts must not gather endless threads. Far above the senders one
// viewer shows at a time.
constexpr size_t kMaxServers = 64;
// A single-sign-on text is about 300 bytes at most (three fields of 127 characters and a port);
// the rest of a longer payload is not part of it.
constexpr int32_t kMaxPayloadBytes = 1024;

using server_ptr = std::shared_ptr<Jrt_srvr>;

struct server_tables {
  std::map<uint32_t, server_ptr> window_servers;
  std::map<std::string, server_ptr> payload_servers;
  bool first_startup = true;
  std::condition_variable_any servers_changed;  // tests: payload_servers changed
};

// Created on first use, exactly once; never destroyed (threads use it while the process ends).
server_tables& tables() {
  static server_tables& t = *new server_tables;
  return t;
}

// The tables let go of a retired server. Under startup_lock.
void forget_server(server_tables& t, const Jrt_srvr* server) {
  for (auto it = t.payload_servers.begin(); it != t.payload_servers.end();) {
    it = it->second.get() == server ? t.payload_servers.erase(it) : std::next(it);
  }
  for (auto it = t.window_servers.begin(); it != t.window_servers.end();) {
    it = it->second.get() == server ? t.window_servers.erase(it) : std::next(it);
  }
  t.servers_changed.notify_all();
}

void on_server_retired(Jrt_srvr* server) {
  std::lock_guard<Mutex> hold(plugin().startup_lock);
  forget_server(tables(), server);
}

// A server still joining that no registered window maps to is retired. Under startup_lock.
void retire_if_unneeded(server_tables& t, const plugin_state& state, const server_ptr& server) {
  if (!server) return;
  for (int64_t id : state.registered_windows) {
    const auto mapped = t.window_servers.find(uint32_t(id));
    if (mapped != t.window_servers.end() && mapped->second == server) return;
  }
  if (server->retire_unless_in_session()) forget_server(t, server.get());
}

// The server for the text, made and started when the text is new (or its server retired);
// nullptr when no more servers may be made. Under startup_lock.
server_ptr server_for(server_tables& t, const char* host, const char* payload, int32_t length) {
  if (length < 0 || !payload) length = 0;
  if (length > kMaxPayloadBytes) length = kMaxPayloadBytes;
  std::string text(payload ? payload : "", size_t(length));
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
  const auto known = t.payload_servers.find(text);
  if (known != t.payload_servers.end() && !known->second->retired()) {
    vlog.trace("repeat sender detected \n");
    vlog.trace("retrieved Jrt_srvr %p\n", static_cast<void*>(known->second.get()));
    return known->second;
  }
  if (known != t.payload_servers.end()) forget_server(t, known->second.get());
  if (t.payload_servers.size() >= kMaxServers) {
    vlog.always("HBQ: %zu senders already served; no server for another one\n",
                t.payload_servers.size());
    return nullptr;
  }
  vlog.trace("new sender detected via unique payload\n");
  auto server = std::make_shared<Jrt_srvr>();
  t.payload_servers.emplace(text, server);
  t.servers_changed.notify_all();
  vlog.trace("made new Jrt_srvr %p\n", static_cast<void*>(server.get()));
  Jrt_srvr::set_retired_callback(on_server_retired);
  server->start(host, text.c_str(), int32_t(text.size()));
  return server;
}

// Maps the window to the server; returns the server it was mapped to before, if another.
server_ptr map_window(server_tables& t, uint32_t window, const server_ptr& server) {
  server_ptr& current = t.window_servers[window];
  server_ptr before;
  if (!current) {
    vlog.trace("server for window not found, entering this one %p \n",
               static_cast<void*>(server.get()));
  } else if (current != server) {
    vlog.trace("new server for this windowid\n");
    before = current;
  }
  current = server;
  return before;
}

}  // namespace

size_t plugin_server_count() {
  std::lock_guard<Mutex> hold(plugin().startup_lock);
  return tables().payload_servers.size();
}

bool plugin_wait_server_count(size_t n, long ms) {
  std::unique_lock<Mutex> hold(plugin().startup_lock);
  return tables().servers_changed.wait_for(hold, std::chrono::milliseconds(ms), [&] {
    return tables().payload_servers.size() == n;
  });
}

bool HBQ_Startup(uint64_t window_id, const char* host, const char* payload, int32_t length,
                 hbq_frame_ready_fn frame_ready) {
  plugin_state& state = plugin();
  server_tables& t = tables();
  const auto id = int64_t(window_id);
  vlog.trace("hbq_startup called\n");
  bool tell = false;
  {
    std::lock_guard<Mutex> hold(state.startup_lock);
    vlog.trace("hbq_startup got lock\n");
    if (t.first_startup) {
      // Kept before anything is announced, so that a window swapped before its first
      // registration is told of its image.
      t.first_startup = false;
      state.frame_ready_fn.store(frame_ready);
      receiver_set_window_backend(&plugin_window_backend);
      vlog.trace("window is %x\n", uint32_t(window_id));
    }
    server_ptr replaced;
    if (server_ptr server = server_for(t, host, payload, length)) {
      replaced = map_window(t, uint32_t(window_id), server);
    }
    if (state.registered_windows.insert(id).second) tell = state.parked_windows.count(id) != 0;
    retire_if_unneeded(t, state, replaced);
  }
  // Without any lock of ours held: the viewer may render from inside frameReady.
  if (tell) announce_frame(id, true, nullptr);
  return true;
}

void HBQ_RenderFrame(uint64_t window_id, void* framebuffer, int32_t stride,
                     const hbq_region* region) {
  server_ptr server;
  {
    std::lock_guard<Mutex> hold(plugin().startup_lock);
    const auto found = tables().window_servers.find(uint32_t(window_id));
    if (found != tables().window_servers.end()) server = found->second;
  }
  vlog.trace("render frame for %p %x\n", static_cast<void*>(server.get()), uint32_t(window_id));
  if (server) server->render(window_id, framebuffer, stride, region);
}

void HBQ_Shutdown(uint64_t window_id) {
  vlog.trace("HBQ_Receiver shutting down window %x\n", uint32_t(window_id));
  plugin_state& state = plugin();
  {
    std::lock_guard<Mutex> hold(state.startup_lock);
    state.registered_windows.erase(int64_t(window_id));
    server_tables& t = tables();
    const auto mapped = t.window_servers.find(uint32_t(window_id));
    if (mapped != t.window_servers.end()) retire_if_unneeded(t, state, server_ptr(mapped->second));
  }
  // A frameReady of the window that already started ends before this returns; none starts after.
  std::lock_guard<Mutex> fence(state.callback_lock);
}

void HBQ_SetRgbShifts(int32_t, int32_t, int32_t) { vlog.trace("FIXME: ignoring rgb shifts\n"); }
