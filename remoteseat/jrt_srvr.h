// remoteseat's one join: the conference's texts and the receiver of its session. Built in main's
// storage and never destroyed; run() holds the main thread for the whole conference while the
// rendezvous library's bridge thread runs the receiver session through s_bridge_callback.
#pragma once

#include <atomic>
#include <string>

#include "receiver/engine/receiver.h"

class Jrt_srvr {
 public:
  Jrt_srvr();
  ~Jrt_srvr();
  Jrt_srvr(const Jrt_srvr&) = delete;
  Jrt_srvr& operator=(const Jrt_srvr&) = delete;

  // Copies the texts (each cut to 127 characters; a missing nickname becomes the host), wiping
  // *key once copied, and joins through the coordinator on host; returns 1 once the pairing's
  // session has ended, with the server's copy of the key wiped too.
  int run(const char* host, const char* nickname, const char* conference_id, std::string* key);

  static int s_bridge_callback(void* server, int fd);
  int bridge_callback(int fd);

  char host[128] = {};
  char conferenceID[128] = {};
  char conferenceKey[128] = {};  // never printed
  char nickname[128] = {};
  Jrt_receiver* m_rcvr = nullptr;
  // How the join went, for the exit status (from any thread, also while the session runs): the
  // rendezvous handed over a key-checked socket, and the receiver session on it got past its
  // set-up.
  std::atomic<bool> paired{false};
  // joinwire's result, once it returned (JOINWIRE_NO_SENDER: no sender of the conference came).
  std::atomic<int> join_result{-1};
  // How far the join got (a JOINWIRE_AT_ value), kept by joinwire: read with progress_now().
  int progress = 0;
  int progress_now() { return std::atomic_ref<int>(progress).load(); }
  bool session_set_up() const;

 private:
  std::atomic<Jrt_receiver*> m_session{nullptr};  // m_rcvr, once it runs its session
};
