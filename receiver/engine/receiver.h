// One receiving session: the single TCP connection that the rendezvous produced between this
// viewer and one sender. The bridge callback constructs it and runs bridge_receiver with the
// connected socket in its own thread; the call returns when the session is over and the caller
// then closes the socket. All sessions of the process share one painter, kept alive by a count
// of the sessions that hold it.
//
// The object and its window table outlive the session (the plug-in's render keeps using the
// table); it may be destroyed only once no painter holds packets of its windows.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "jrt/libjrt/codecs.h"
#include "receiver/engine/painter.h"
#include "receiver/engine/session_link.h"
#include "receiver/engine/window.h"

// A session's socket array (only the first socket of the first slot is ever used).
struct client_slot {
  static constexpr int kSockets = 1024;
  int sockets[kSockets] = {};
  int32_t count = 0;
};

class udp_reader;

class Jrt_receiver {
 public:
  // Loads the codecs and takes a reference on the single painter.
  explicit Jrt_receiver(const char* host);
  ~Jrt_receiver();
  Jrt_receiver(const Jrt_receiver&) = delete;
  Jrt_receiver& operator=(const Jrt_receiver&) = delete;

  // Runs the whole session on the connected socket and returns 0 when it is over (also when it
  // could not start); the painter reference is given up before it returns.
  int bridge_receiver(int fd);
  void setup(int fd);
  // 1 after a session that ran its message loop, 0 when the header was not received in full or
  // the session could not start, -1 when the header was refused (bad magic or pixel size) or the
  // sender turned the session away.
  int receive(int fd);
  // Always 0: reads messages from the slot's first socket until the session ends.
  int tcp_reader(client_slot& slot);

  wndw* find_window(uint32_t id, int create) { return ::find_window(windows, id, create); }

  // Whether the session's set-up (configuration header, reply, handshake) was done and its
  // message loop ran: a viewer takes a session that ended before (the sender turned it away, the
  // set-up failed, the sender closed during it) for a join that failed. Readable from any thread.
  bool was_set_up() const { return m_set_up.load(std::memory_order_acquire); }

  const char* host = nullptr;
  int32_t use_vnc = 0;
  window_table* windows = nullptr;
  Jrt_painter* painter = nullptr;
  std::vector<client_slot> slots;

 private:
  enum class loop_end { normal, error };
  loop_end handshake(client_slot& slot);
  loop_end message_loop(int fd);
  // How the message loop ended, for the session's closing trace (which end, and how).
  enum class tcp_end { refused, sender_close, sender_hung_up, hung_up_midway, broken };
  void trace_tcp_end() const;
  tcp_end m_tcp_end = tcp_end::refused;
  int m_tcp_error = 0;  // errno of a broken connection
  loop_end handle_message(const jrt_msg_hdr& hdr, char*& payload, jrt_free_fn payload_free);
  // The session's UDP tile reader: started once the session is set up, ended (its thread joined,
  // its socket closed) before the painter reference and the windows go.
  void start_udp_reader(int fd);
  void stop_udp_reader();
  void release_painter();
  void release_windows();

  std::atomic<bool> m_set_up{false};
  bool m_codecs_loaded = false;
  bool m_windows_released = false;
  session_ref m_link;
  mutable std::mutex m_udp_lock;  // m_udp is set, read and ended across the session's threads
  std::unique_ptr<udp_reader> m_udp;

 public:
  // Tests and diagnostics: what the session's UDP reader has done, taken under its lock.
  struct udp_state {
    bool running = false;  // a reader was started and has not ended
    bool probing = false;  // it still waits for the sender to confirm
    int32_t probes_sent = 0;
  };
  udp_state udp() const;
};

// The process's shared painter and the number of sessions that hold it (for diagnostics and
// tests).
Jrt_painter* receiver_single_painter();
int receiver_single_painter_refs();

// How sessions load their codecs. The default loads the patch codec (or the run-length codec)
// and the tile codec by name; a missing library then ends the session with the loader's message
// (remoteseat asks for the process to end instead). Returns 1 when the codecs are usable.
using receiver_codec_loader = int (*)();
void receiver_set_codec_loader(receiver_codec_loader loader);
void receiver_set_codec_failure(jrt_load_failure on_failure);
int receiver_load_codecs_by_name();

// Each exchange of the session's set-up (configuration header, reply, handshake) must finish
// within this time, or the session ends: a sender that stays silent cannot hold the session's
// thread.
inline constexpr int64_t receiver_setup_timeout_ms_default = 10000;
// Test hook: a shorter set-up deadline (0 or less restores the default).
void receiver_set_setup_timeout_ms(int64_t ms);
// The deadline of a set-up exchange that starts now.
int64_t receiver_setup_deadline();
