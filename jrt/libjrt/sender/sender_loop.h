// One receiver's sender loop: handshake, then every message of its queues compressed (once per
// stream for all receivers, through the shared carrier) and written to its TCP socket, with the
// acknowledgement window and non-interactive pacing, a UDP stripe's express packets sent at the
// receiver's own pacing, and the receiver's acknowledgements read back. The handshake runs on the
// thread that called frame_sender::bridge; the rest runs in turns on a link_service writer that
// serves several links: a turn never waits for the receiver nor sleeps for its pacing, it says
// what it waits for instead (the socket readable or writable, a time). When the socket fails the
// loop retires the link. What becomes of a message taken from the queues is next_step's decision
// (sender_step.h); the loop gathers the facts it decides on and does the reading and writing.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/zyk_common.h"
#include "jrt/libjrt/sender/pacing_gate.h"
#include "jrt/libjrt/sender/receiver_link.h"
#include "jrt/libjrt/sender/sender_options.h"
#include "jrt/libjrt/sender/sender_step.h"
#include "jrt/libjrt/sender/udp_pacing.h"
#include "jrt/libjrt/wire.h"

// The receiver's acknowledgements as they arrive, in chunks of any size: releases one request of
// the acknowledgement window per ack_msg (or run of 1500 bytes without one) and tunes the link's
// UDP pacing from the share of each frame that arrived.
class ack_intake {
 public:
  void feed(receiver_link& link, std::span<const uint8_t> bytes);

 private:
  ack_scanner m_scanner;
  udp_pacing_state m_pacing;
  std::vector<ack_scan_event> m_events;
};

// Why the receiver's acknowledgement stream ended, from the read that ended it (its result and
// errno): the viewer left when its end closed the connection, at the end of the stream or with a
// reset (a viewer that closes with frames still unread resets the connection); anything else is
// a read that failed.
enum class ack_stream_end { viewer_left, read_error };
ack_stream_end ack_stream_end_of(ssize_t result, int error);

class sender_loop {
 public:
  // context: the sender's, kept by reference (the sender outlives its loops).
  sender_loop(const sender_context& context, std::shared_ptr<receiver_link> link);

  // Blocking, with the set-up deadline; false when the link failed it (the link is then failed).
  bool handshake();

  // What the loop waits for after a turn: the socket writable (a write is under way), and a time
  // by which it wants another turn (0: none). The socket's readability (acknowledgements, its end)
  // and the link's wake always bring one too.
  struct wants {
    bool writable = false;
    int64_t deadline_ns = 0;
    bool ended = false;  // the link failed: call finish
  };
  // Reads what the receiver sent (when readable: the socket may have something, or its end, to
  // read), finishes the write under way, then takes and writes messages until the queues are dry
  // or the loop must wait.
  wants turn(bool readable);
  // Retires the link: releases everything still queued and everyone waiting, and closes the UDP
  // side. The TCP socket is shut down and stays open: its owner closes it.
  void finish();

  receiver_link& link() { return *m_link; }

 private:
  void read_acks();
  // Takes the next queued message as the held one (settling the UDP request and preparing a
  // stripe on the way); false when the queues are dry.
  bool take_message();
  void settle_udp_mode();
  // True when the link sends the stripe's express packets (send_tiles) before it goes on.
  bool prepare_stripe(sb& m);
  // Sends the stripe's express packets that are due; false while the next one waits for its
  // time or for the messages queued before the stripe to be written.
  bool send_tiles();
  bool frame_goes_by_udp(const sb& m);
  // What next_step reads of the held message and the link.
  held_facts facts_of(const sb& m, int64_t now);
  void queue_send(sb_ptr m);
  // Starts writing what is ready; false while part of it waits for room in the socket.
  bool flush();
  // Writes on from where the last write stopped; false while some is left.
  bool write_on();
  // The write failed with some of what was ready unwritten: one warning says where.
  void warn_broken_write() const;
  wants waiting(bool writable);

  int64_t now_ns() const { return m_clock(); }

  const sender_context& m_context;
  const clock_fn m_clock;
  std::shared_ptr<receiver_link> m_link;
  const int64_t m_stall_ns;
  // The receiver's UDP pacing between its datagrams.
  pacing_gate m_tile_gate;
  ack_intake m_acks;
  std::vector<uint8_t> m_ack_chunk;
  // Per window entry: the frame whose first stripe decided the carrier, and the decision; grows
  // with the windows this loop has seen.
  struct udp_choice {
    int32_t frame = 0;
    bool udp = false;
  };
  std::vector<udp_choice> m_udp_choice;

  // The message taken but not yet sent: held while its stripe's tiles go out, the
  // acknowledgement window is full or the non-interactive pacing runs; next_step keeps how far it
  // got and the pacing of frame ends.
  sb_ptr m_held;
  held_state m_hold;
  // The held stripe's express packets (its carrier's, kept alive by the message) and the next one
  // to send; whether the wait after the last datagram sent is still to end, and when it is due;
  // when the loop wants its next turn for them.
  const tile_list* m_tiles = nullptr;
  size_t m_next_tile = 0;
  bool m_tile_wait = false;
  int64_t m_tile_wait_ends_ns = 0;
  int64_t m_tile_due_ns = 0;

  // Messages ready for the socket, written together (each header, then its payload) when the
  // queues run dry or before the loop waits: fewer writes and wake-ups, the same bytes. While a
  // write is under way (parts[first] written up to offset) nothing is added.
  struct ready_message {
    sb_ptr m;
    jrt_bytes<jrt_msg_hdr> header;
  };
  std::vector<ready_message> m_ready;
  size_t m_ready_bytes = 0;
  std::vector<iovec> m_parts;
  size_t m_first_part = 0;
  size_t m_part_offset = 0;
  size_t m_written = 0;
  bool m_writing = false;
  int64_t m_write_stall_ns = 0;  // no progress by then: the receiver has stopped reading
};
