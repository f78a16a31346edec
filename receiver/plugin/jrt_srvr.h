// The per-sender server: one per distinct single-sign-on text. It joins its sender on a protocol
// thread of its own, again with back-off while the join fails (also when its session ends in its
// set-up), and runs a receiver session on the connection that the join delivers.
//
// Created by HBQ_Startup (under startup_lock). It retires when its sender has gone (its session
// is over), or while it is still joining when no registered window of the viewer needs it: it
// joins no more and the plug-in's tables let go of it, so that a restarted application gets a
// server of its own. render() runs on viewer threads; the receiver is shared with them, so a
// render never meets a receiver that is being destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/sync.h"
#include "receiver/plugin/hbq_receiver.h"
#include "receiver/sso_text.h"

class Jrt_receiver;

// The lines a server prints for its single-sign-on text (nothing for another text).
void print_sso_fields(const sso_fields& f);

class Jrt_srvr : public std::enable_shared_from_this<Jrt_srvr> {
 public:
  // Waits between failed joins: doubling from the first to the longest.
  static constexpr long kFirstRejoinMs = 1000;
  static constexpr long kLongestRejoinMs = 30000;

  Jrt_srvr();
  Jrt_srvr(const Jrt_srvr&) = delete;
  Jrt_srvr& operator=(const Jrt_srvr&) = delete;

  // Fills the fields and starts the protocol thread, which holds the server until it ends. The
  // server must be owned by a shared_ptr. Always 1 (a thread that cannot start leaves the server
  // unpaired).
  int start(const char* host_text, const char* payload, int32_t length);
  // Draws the window's newest image through the latest pairing's receiver; nothing before the
  // first pairing.
  void render(uint64_t window_id, void* framebuffer, int32_t stride, const hbq_region* region);

  static int s_protocol_thread(Jrt_srvr* server);
  static int s_bridge_callback(void* server, int fd);
  // Runs a receiver session on the paired socket; returns the socket when it is over.
  int bridge_callback(int fd);

  const sso_fields& fields() const { return m_fields; }
  // The latest pairing's receiver, or none.
  std::shared_ptr<Jrt_receiver> receiver();

  // Retires the server unless a session runs on it; true when it is retired. Safe under the
  // plug-in's locks: it only marks the server and wakes its thread.
  bool retire_unless_in_session();
  bool retired();

  // Called on a server's protocol thread once it has retired, without any lock held (the
  // plug-in's tables let go of it).
  using retired_fn = void (*)(Jrt_srvr* server);
  static void set_retired_callback(retired_fn fn);
  // Tests: shorter waits between failed joins (0 or less restores the defaults).
  static void set_rejoin_delays(long first_ms, long longest_ms);

 private:
  // Joins until a session has run or the server retires, waiting between failed joins.
  void join_until_done();

  sso_fields m_fields;
  Mutex m_lock;  // m_rcvr, m_paired, m_in_session, m_retired
  std::shared_ptr<Jrt_receiver> m_rcvr;
  bool m_paired = false;  // a session of this server was set up: its sender is not joined again
  bool m_in_session = false;
  bool m_retired = false;
  Event m_wake;  // retirement ends a wait between joins
};

// Tests and diagnostics: the servers the plug-in holds (not retired), and a wait until there are
// n of them (false when ms passed first).
size_t plugin_server_count();
bool plugin_wait_server_count(size_t n, long ms);
