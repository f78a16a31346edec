// One receiver's sender loop: handshake, then every message of its queues compressed (once per
// stream for all receivers, through the shared carrier) and written to its TCP socket, with the
// acknowledgement window and non-interactive pacing. Runs on the thread that called
// frame_sender::bridge, together with the receiver's acknowledgement reader on a thread of its
// own. When the socket fails the loop retires the link and returns once the reader has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <sys/uio.h>

#include "common/zyk_common.h"
#include "jrt/libjrt/sender/frame_sender.h"
#include "jrt/libjrt/sender/receiver_link.h"

class sender_loop {
 public:
  sender_loop(frame_sender& sender, std::shared_ptr<receiver_link> link);
  void run();

 private:
  bool handshake();
  void settle_udp_mode();
  void prepare_stripe(sb& m);
  bool frame_goes_by_udp(const sb& m);
  bool goes_on_tcp(const sb& m);
  void queue_send(sb_ptr m);
  void flush();
  size_t send_data(const iovec* parts, size_t count, size_t total);

  frame_sender& m_sender;
  std::shared_ptr<receiver_link> m_link;
  Sleep_spin m_timer;
  // Per window entry: the frame whose first stripe decided the carrier, and the decision; grows
  // with the windows this loop has seen.
  struct udp_choice {
    int32_t frame = 0;
    bool udp = false;
  };
  std::vector<udp_choice> m_udp_choice;

  // Messages ready for the socket, written together (each header, then its payload) when the
  // queues run dry or before the loop waits: fewer writes and wake-ups, the same bytes.
  struct ready_message {
    sb_ptr m;
    jrt_bytes<jrt_msg_hdr> header;
  };
  std::vector<ready_message> m_ready;
  size_t m_ready_bytes = 0;
};

// The acknowledgement reader of one link: releases its acknowledgement window per ack_msg and
// tunes its UDP pacing from the share of each frame that arrived. Returns when the connection
// fails, the link failed, or requests stayed unanswered for the stall limit; the link is then
// marked failed and its socket shut down (which wakes a loop blocked writing to it).
void ack_reader(receiver_link& link, const link_limits& limits);
