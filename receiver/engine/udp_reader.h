// A receiver session's UDP tile reader: announces the viewer to the sender with probe datagrams
// until the sender confirms over TCP, then turns each express packet into a tile draw packet (and
// an end-of-frame packet when a frame is complete or is to be shown partially) on the session's
// painter.
//
// The socket is connected to the sender's address as the session's data socket sees it (never a
// name lookup) and the session's UDP port, so the kernel drops datagrams from anyone else.
//
// Contract: the session thread constructs, starts and stops the reader; stop() returns only once
// the reader's thread has ended and its socket is closed, so nothing is queued for the session's
// windows after it. The reader thread alone writes the windows' UDP accounting.
#pragma once

#include <atomic>
#include <cstdint>
#include <netinet/in.h>

#include "platform/thread.h"

struct window_table;
class Jrt_painter;

class udp_reader {
 public:
  // Probe back-off: the first wait, its growth per probe and the longest wait, so that a sender
  // without UDP costs at most one datagram a second.
  static constexpr int64_t kFirstProbeWaitMs = 100;
  static constexpr int64_t kProbeWaitStepMs = 100;
  static constexpr int64_t kLongestProbeWaitMs = 1000;

  udp_reader(window_table* table, Jrt_painter* painter);
  ~udp_reader();
  udp_reader(const udp_reader&) = delete;
  udp_reader& operator=(const udp_reader&) = delete;

  // Connects a socket to the data socket's peer and starts the thread. False when there is no
  // IPv4 peer (a local socket pair), or no socket or thread could be had: the session then
  // receives over TCP only.
  bool start(int data_fd);
  // Ends the thread and closes the socket; idempotent.
  void stop();

  // For tests and diagnostics.
  int32_t probes_sent() const { return m_probes.load(std::memory_order_relaxed); }
  bool probing() const { return m_probing.load(std::memory_order_acquire); }
  int local_port() const;

 private:
  void run();
  void probe();
  // One receive; false when the reader is to end.
  bool receive_one();
  void handle(const uint8_t* datagram, size_t length);

  window_table* const m_table;
  Jrt_painter* const m_painter;
  int m_fd = -1;
  sockaddr_in m_sender{};
  int m_last_error = 0;
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_probing{true};
  std::atomic<int32_t> m_probes{0};
  zyk::platform::Thread m_thread;
  uint8_t m_buffer[1500];  // the one receive buffer: one Ethernet MTU, the largest datagram
};
