// The sender loop's decision about its held message, with no socket and no clock: each case is
// a held stage, the facts a loop would gather and the pacing so far; the step taken and the state
// it leaves are compared.
#include "jrt/libjrt/sender/sender_step.h"

#include <gtest/gtest.h>

#include <vector>

#include "jrt/libjrt/wire.h"

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kNow = 10000 * kMs;

struct step_case {
  const char* name;
  held_stage stage;
  held_facts facts;
  int64_t pace_until_ns;     // the held state's, before
  int64_t gate_last_end_ns;  // the frame-end pacing's previous end, before
  // Expected.
  sender_action action;
  int32_t type;
  int64_t until_ns;
  bool ack_sent;
  held_stage stage_after;
  int64_t pace_until_after;
  int64_t gate_after;
};

held_facts msg(int32_t type, int32_t stream = JRT_STREAM_MAIN) {
  held_facts f;
  f.type = type;
  f.stream = stream;
  f.now_ns = kNow;
  return f;
}

// A main-stream frame end of a non-interactive frame at the given pacing.
held_facts paced_end(int32_t pacing_ms) {
  held_facts f = msg(JRT_FRAME_END);
  f.has_snapshot = true;
  f.interact_mode = 0;
  f.pacing_ms = pacing_ms;
  return f;
}

template <class F>
held_facts with(held_facts f, F change) {
  change(f);
  return f;
}

std::vector<step_case> step_cases() {
  using A = sender_action;
  using S = held_stage;
  const int64_t gate = kNow - 30 * kMs;  // the previous frame end's wait ended 30 ms ago
  const auto full = [](held_facts& f) { f.ack_window_full = true; };
  return {
      {"tiles go first, ahead of a full window", S::tiles, with(msg(JRT_STRIPE), full), 0, gate,
       A::send_tiles, JRT_STRIPE, 0, false, S::tiles, 0, gate},
      {"main pixels go on the socket", S::prepared, msg(JRT_PIXELS_COMPRESSED), 0, gate,
       A::send_tcp, JRT_PIXELS_COMPRESSED, 0, false, S::paced, 0, gate},
      {"main pixels wait while the window is full", S::prepared,
       with(msg(JRT_PIXELS_COMPRESSED), full), 0, gate, A::wait_for_ack, JRT_PIXELS_COMPRESSED, 0,
       false, S::prepared, 0, gate},
      {"a request passes a full window and is counted", S::prepared, with(msg(JRT_ACK), full), 0,
       gate, A::send_tcp, JRT_ACK, 0, true, S::paced, 0, gate},
      {"stream 1 ignores the window, its frame end retyped", S::prepared,
       with(msg(JRT_FRAME_END, JRT_STREAM_TU), full), 0, gate, A::send_tcp, JRT_TU_FRAME_END, 0,
       false, S::paced, 0, gate},
      {"stream 1 pixels retyped", S::prepared, msg(JRT_PIXELS_COMPRESSED, JRT_STREAM_TU), 0, gate,
       A::send_tcp, JRT_TU_PIXELS, 0, false, S::paced, 0, gate},
      {"stream 2 frame end retyped", S::prepared, msg(JRT_FRAME_END, JRT_STREAM_UPDATE), 0, gate,
       A::send_tcp, JRT_UPDATE_FRAME_END, 0, false, S::paced, 0, gate},
      {"stream 2 pixels retyped", S::prepared, msg(JRT_PIXELS_COMPRESSED, JRT_STREAM_UPDATE), 0,
       gate, A::send_tcp, JRT_UPDATE_PIXELS, 0, false, S::paced, 0, gate},
      {"a stripe the codec refused is let go", S::prepared, msg(JRT_STRIPE, JRT_STREAM_UPDATE), 0,
       gate, A::let_go, JRT_STRIPE, 0, false, S::paced, 0, gate},
      {"a stripe sent as tiles is let go", S::prepared, msg(JRT_TILES), 0, gate, A::let_go,
       JRT_TILES, 0, false, S::paced, 0, gate},
      {"a frame end of a UDP frame is let go", S::prepared,
       with(msg(JRT_FRAME_END), [](held_facts& f) { f.frame_by_udp = true; }), 0, gate, A::let_go,
       JRT_FRAME_END, 0, false, S::paced, 0, gate},
      {"a paced frame end waits out its pacing", S::prepared, paced_end(100), 0, gate,
       A::hold_frame_end, JRT_FRAME_END, gate + 100 * kMs, false, S::paced, gate + 100 * kMs, gate},
      {"a paced frame end already due goes now", S::prepared, paced_end(20), 0, gate, A::send_tcp,
       JRT_FRAME_END, 0, false, S::paced, 0, kNow},
      {"an interactive frame end is not paced", S::prepared,
       with(paced_end(100), [](held_facts& f) { f.interact_mode = 1; }), 0, gate, A::send_tcp,
       JRT_FRAME_END, 0, false, S::paced, 0, gate},
      {"pacing 0 paces nothing", S::prepared, paced_end(0), 0, gate, A::send_tcp, JRT_FRAME_END, 0,
       false, S::paced, 0, gate},
      {"a frame end without a snapshot is not paced", S::prepared,
       with(paced_end(100), [](held_facts& f) { f.has_snapshot = false; }), 0, gate, A::send_tcp,
       JRT_FRAME_END, 0, false, S::paced, 0, gate},
      {"a paced frame end waits for the window first", S::prepared, with(paced_end(100), full), 0,
       gate, A::wait_for_ack, JRT_FRAME_END, 0, false, S::prepared, 0, gate},
      {"a held frame end still early holds on", S::paced, paced_end(100), kNow + 5 * kMs, gate,
       A::hold_frame_end, JRT_FRAME_END, kNow + 5 * kMs, false, S::paced, kNow + 5 * kMs, gate},
      // The pacing counts from when the wait was due, not from when the writer came back to it.
      {"a held frame end goes once due, ended when due", S::paced, paced_end(100), kNow - 7 * kMs,
       gate, A::send_tcp, JRT_FRAME_END, 0, false, S::paced, 0, kNow - 7 * kMs},
      {"a failed link ends the loop", S::prepared,
       with(msg(JRT_PIXELS_COMPRESSED), [](held_facts& f) { f.link_failed = true; }), 0, gate,
       A::finish, JRT_PIXELS_COMPRESSED, 0, false, S::paced, 0, gate},
  };
}

TEST(SenderStep, TableOfHeldMessages) {
  for (const step_case& c : step_cases()) {
    SCOPED_TRACE(c.name);
    held_state state;
    state.stage = c.stage;
    state.pace_until_ns = c.pace_until_ns;
    state.frame_gate = pacing_gate(c.gate_last_end_ns);
    const sender_step step = next_step(state, c.facts);
    EXPECT_EQ(step.action, c.action);
    EXPECT_EQ(step.type, c.type);
    EXPECT_EQ(step.until_ns, c.until_ns);
    EXPECT_EQ(step.ack_sent, c.ack_sent);
    EXPECT_EQ(state.stage, c.stage_after);
    EXPECT_EQ(state.pace_until_ns, c.pace_until_after);
    EXPECT_EQ(state.frame_gate.last_end(), c.gate_after);
  }
}

// Frame ends in a row at 100 ms pacing, the writer coming back late each time: they still go out
// 100 ms apart, and a turn before the due time keeps holding.
TEST(SenderStep, PacedFrameEndsKeepTheirSpacingWhenServedLate) {
  held_state state;
  state.frame_gate = pacing_gate(0);
  std::vector<int64_t> sent_at;
  int64_t now = 0;
  for (int frame = 0; frame < 3; ++frame) {
    state.stage = held_stage::prepared;
    held_facts f = paced_end(100);
    for (;;) {
      f.now_ns = now;
      const sender_step step = next_step(state, f);
      if (step.action == sender_action::send_tcp) break;
      ASSERT_EQ(step.action, sender_action::hold_frame_end);
      ASSERT_GT(step.until_ns, now);
      // An early turn (another link's) first, then one 15 ms late.
      f.now_ns = step.until_ns - kMs;
      ASSERT_EQ(next_step(state, f).action, sender_action::hold_frame_end);
      now = step.until_ns + 15 * kMs;
    }
    sent_at.push_back(state.frame_gate.last_end());
  }
  EXPECT_EQ(sent_at, (std::vector<int64_t>{100 * kMs, 200 * kMs, 300 * kMs}));
}

}  // namespace
