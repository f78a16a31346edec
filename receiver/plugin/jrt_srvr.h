// The per-sender server: one per distinct single-sign-on text. It joins its sender on a protocol
// thread of its own and runs a receiver session on each connection that the join delivers.
//
// Created by HBQ_Startup (under startup_lock) and never destroyed: the viewer's windows keep
// pointing at it. render() runs on viewer threads; the receiver of the latest pairing is shared
// with them, so a render never meets a receiver that is being destroyed, and the receiver of an
// earlier pairing goes once its session and the last render using it are over.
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

class Jrt_srvr {
 public:
  Jrt_srvr();
  Jrt_srvr(const Jrt_srvr&) = delete;
  Jrt_srvr& operator=(const Jrt_srvr&) = delete;

  // Fills the fields and starts the protocol thread. Always 1 (a thread that cannot start leaves
  // the server unpaired).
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

 private:
  sso_fields m_fields;
  Mutex m_lock;  // m_rcvr
  std::shared_ptr<Jrt_receiver> m_rcvr;
};
