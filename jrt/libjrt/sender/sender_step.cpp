#include "jrt/libjrt/sender/sender_step.h"

#include "jrt/libjrt/wire.h"

namespace {

// Streams 1 and 2 carry their pixels and frame ends as types of their own; a stripe keeps its
// type (it is only still one when its codec refused it).
int32_t type_on_stream(int32_t type, int32_t stream) {
  if (type == JRT_STRIPE) return type;
  const bool frame_end = type == JRT_FRAME_END;
  if (stream == JRT_STREAM_TU) return frame_end ? JRT_TU_FRAME_END : JRT_TU_PIXELS;
  if (stream == JRT_STREAM_UPDATE) return frame_end ? JRT_UPDATE_FRAME_END : JRT_UPDATE_PIXELS;
  return type;
}

// The prepared stage: the acknowledgement window, the stream's own types and the pacing of frame
// ends. True when the message passed it (the stage is paced now); false when step says why not.
bool pass_prepared(held_state& state, const held_facts& facts, sender_step& step) {
  if (facts.stream == JRT_STREAM_MAIN) {
    if (facts.type == JRT_ACK) {
      step.ack_sent = true;
    } else if (facts.ack_window_full) {
      // The receiver must see the requests it answers; its answer brings the next turn.
      step.action = sender_action::wait_for_ack;
      return false;
    }
  }
  state.stage = held_stage::paced;
  step.type = type_on_stream(facts.type, facts.stream);
  if (facts.stream == JRT_STREAM_MAIN && facts.type == JRT_FRAME_END && facts.has_snapshot &&
      facts.interact_mode == 0 && facts.pacing_ms > 0) {
    // Held only until pacing_ms have passed since the previous frame end's wait ended.
    const int64_t due = state.frame_gate.ends_at(facts.now_ns, facts.pacing_ms);
    if (facts.now_ns < due) {
      state.pace_until_ns = due;
      step.action = sender_action::hold_frame_end;
      step.until_ns = due;
      return false;
    }
    state.frame_gate.ended(facts.now_ns);
  }
  return true;
}

}  // namespace

sender_step next_step(held_state& state, const held_facts& facts) {
  sender_step step;
  step.type = facts.type;
  if (state.stage == held_stage::tiles) {
    // Ahead of the acknowledgement window: it holds back only what goes on the TCP socket.
    step.action = sender_action::send_tiles;
    return step;
  }
  if (state.stage == held_stage::prepared && !pass_prepared(state, facts, step)) return step;
  if (state.pace_until_ns != 0) {
    if (facts.now_ns < state.pace_until_ns) {
      step.action = sender_action::hold_frame_end;
      step.until_ns = state.pace_until_ns;
      return step;
    }
    state.frame_gate.ended(state.pace_until_ns);  // when it was due, as for the tiles
    state.pace_until_ns = 0;
  }
  if (facts.link_failed) {
    step.action = sender_action::finish;
    return step;
  }
  // Tiles went out as datagrams, and a stripe still one was refused by its codec; a frame end of
  // a frame that went by UDP is the tiles' own (the last one carries the negated frame number).
  const bool on_tcp = step.type != JRT_TILES && step.type != JRT_STRIPE &&
                      !(step.type == JRT_FRAME_END && facts.frame_by_udp);
  step.action = on_tcp ? sender_action::send_tcp : sender_action::let_go;
  return step;
}
