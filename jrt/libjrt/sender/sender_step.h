// The decision of a sender loop about the message it holds: whether its stripe's express packets
// go first, whether it waits for an acknowledgement or for the non-interactive pacing, and whether
// it goes on the TCP socket or is let go. Decided from plain facts and the loop's own held state,
// with no socket and no clock of its own, so the rule is tested on its own; the loop (sender_loop)
// gathers the facts and carries the step out. Called by one loop's turn at a time.
#pragma once

#include <cstdint>

#include "jrt/libjrt/sender/pacing_gate.h"

// How far the held message got: its express packets are still to go (tiles), it is still to pass
// the acknowledgement window and the pacing (prepared), or only the pacing's end is left (paced).
enum class held_stage { tiles, prepared, paced };

// What the loop keeps about its held message between turns, advanced by next_step.
struct held_state {
  held_stage stage = held_stage::prepared;
  int64_t pace_until_ns = 0;  // a paced frame end waits until then (0: it waits for nothing)
  pacing_gate frame_gate;     // the non-interactive pacing of frame ends
};

// What the loop knows of the held message and its link when it decides.
struct held_facts {
  int32_t type = 0;  // its header's type as it stands (retyped by an earlier step)
  int32_t stream = 0;
  bool has_snapshot = false;
  int32_t interact_mode = 1;
  int32_t pacing_ms = 0;
  bool ack_window_full = false;
  bool link_failed = false;
  bool frame_by_udp = false;  // its frame goes by UDP on this link (frame ends only)
  int64_t now_ns = 0;
};

enum class sender_action {
  send_tiles,      // the stripe's express packets that are due, ahead of the window; then again
  wait_for_ack,    // held until the receiver answers a request (the window is full)
  hold_frame_end,  // held until until_ns (the non-interactive pacing)
  send_tcp,        // queued for the socket with what is ready
  let_go,          // not sent: its tiles went out, its codec refused it, or the link failed
  finish,          // the link failed: the loop ends
};

struct sender_step {
  sender_action action = sender_action::let_go;
  int64_t until_ns = 0;   // hold_frame_end: when it may go
  int32_t type = 0;       // the type it goes as (streams 1 and 2 have frame types of their own)
  bool ack_sent = false;  // it is an acknowledgement request on its way: the window counts it
};

// The next step for the held message; advances state (its stage, the pacing) as the step is
// taken. A send_tiles step leaves the stage at tiles: the loop moves it on once they are sent.
sender_step next_step(held_state& state, const held_facts& facts);
