/*
 * Tests for udp_frame_step, which parses one express datagram against a window's udp_frame_state
 * and returns draw and frame-end actions, and for udp_state_load/udp_state_store, which move that
 * state to and from a wndw record. datagram() builds wire bytes from a tile_spec, and describe()
 * turns the resulting actions into text that the tables compare. The cases cover per-frame MCU
 * accounting, geometry taken from a frame's first packet, and refusal of frame numbers too far
 * ahead. Truncated and malformed headers must be refused without touching state. The remaining
 * cases cover extreme sizes, a long random run, and a store that must leave fields other threads
 * changed.
 */
#include "receiver/engine/udp_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "receiver/engine/udp_frames_wndw.h"

namespace {

// An express packet as the sender's tile encoder writes it: header, jpeglet, FF D9.
struct tile_spec {
  // The absolute value is the frame number, so -1 is frame 1's last tile; 0 has no last-tile form,
  // and INT32_MIN is refused.
  int32_t frame = 1;  // negative: the frame's last tile
  uint8_t mcu_size = JRT_MCU_SIZE_444;
  uint8_t flags = 0;
  uint16_t mcus = 1;
  uint16_t x = 0, y = 0, w = 8, h = 8;
  uint16_t win_x = 0, win_y = 0, win_w = 16, win_h = 8;
  // Number of jpeglet bytes, filled with 0x5A; the two end-marker bytes come on top.
  size_t jpeglet = 10;
  // Where the jpeglet starts; values above wire_size leave fill bytes between the encoded header
  // and the jpeglet, as the test with 40 relies on.
  uint8_t hdr_len = jrt_tile_hdr::wire_size;
};

// Writes the header into the first wire_size bytes, fills the rest with 0x5A and ends with FF D9.
// The total is len + 2, so the defaults give 32 + 10 + 2 = 44 bytes, the "size = 44 / 42" in the
// refusal messages.
std::vector<uint8_t> datagram(const tile_spec& t) {
  jrt_tile_hdr h;
  h.mcu_size = t.mcu_size;
  h.hdr_len = t.hdr_len;
  h.flags = t.flags;
  // len covers header and jpeglet but not the end marker, and the cast keeps only 16 bits of the
  // sum.
  h.len = uint16_t(t.hdr_len + t.jpeglet);
  h.mcus = t.mcus;
  // Every packet carries the same window value; no test varies it.
  h.window = 0x1234;
  h.frame = t.frame;
  h.x = t.x;
  h.y = t.y;
  h.w = t.w;
  h.h = t.h;
  h.win_x = t.win_x;
  h.win_y = t.win_y;
  h.win_w = t.win_w;
  h.win_h = t.win_h;
  // A header claiming less than itself still gets its 32 bytes (the parser must refuse it).
  std::vector<uint8_t> out(std::max<size_t>(size_t(h.len) + 2, jrt_tile_hdr::wire_size), 0x5A);
  // Only the header bytes are encoded, so bytes from wire_size up to hdr_len keep the 0x5A fill.
  jrt_encode(h, std::span<uint8_t, jrt_tile_hdr::wire_size>(out.data(), jrt_tile_hdr::wire_size));
  // The marker is written last so it replaces the fill in the final two bytes.
  out[out.size() - 2] = 0xFF;
  out[out.size() - 1] = 0xD9;
  return out;
}

// What a datagram led to, as text: "T<frame>@x,y wxh m<mcus>" or "E<frame>#<count>@x,y wxh",
// followed by " lacks <MCUs>" for a frame ended with MCUs missing.
std::string describe(const udp_frame_actions& a) {
  std::string s;
  for (const udp_action& act : a.actions()) {
    if (!s.empty()) s += ' ';
    char buf[96];
    if (act.kind == udp_action::tile) {
      const udp_tile_action& t = act.tile_draw;
      snprintf(buf, sizeof buf, "T%d@%d,%d %dx%d m%d", t.frame, t.x, t.y, t.width, t.height,
               t.mcus);
    } else {
      const udp_frame_end_action& e = act.frame_ends;
      snprintf(buf, sizeof buf, "E%d#%d@%d,%d %dx%d", e.frame, e.count, e.x, e.y, e.width,
               e.height);
      if (e.mcus_missing != 0) {
        // Appends after the text already in buf, shrinking the room by what is used.
        snprintf(buf + strlen(buf), sizeof buf - strlen(buf), " lacks %d", e.mcus_missing);
      }
    }
    s += buf;
  }
  // A refusal discards any text collected, so a refused packet always reads as just "refused".
  if (a.too_far_ahead) return "refused";
  // A stale packet may still end the current frame, which shows as "stale " followed by the end.
  if (a.stale) return s.empty() ? "stale" : "stale " + s;
  return s;
}

// One scenario, fed packet by packet into a fresh state.
struct frame_case {
  const char* name;
  std::vector<tile_spec> packets;
  std::vector<std::string> expected;  // describe() per packet
  // With the default 16x8 window and 8x8 MCUs a frame needs 2 MCUs; a 32x8 window needs 4, so 1 +
  // 2 received gives 75 percent and 1 remaining, and three duplicates of a 2-MCU frame give 150
  // and -1.
  int32_t percent, remaining;         // after the last packet
};

// Short name for the show-partial flag in the table.
constexpr uint8_t SP = JRT_TILE_SHOW_PARTIAL;

TEST(UdpFrames, FrameAccounting) {
  const std::vector<frame_case> cases = {
      {"first packet of a window with frame 0 starts a frame",
       {{.frame = 0}},
       {"T0@0,0 8x8 m1"},
       0, 0},
      {"last tile with every MCU: tile, then end, 100 percent",
       {{.frame = 1}, {.frame = -1, .x = 8}},
       {"T1@0,0 8x8 m1", "T1@8,0 8x8 m1 E1#2@0,0 16x8"},
       100, 0},
      {"last tile with MCUs missing, no show-partial: no end",
       {{.frame = 2, .mcus = 1, .win_w = 32}, {.frame = -2, .mcus = 2}},
       {"T2@0,0 8x8 m1", "T2@0,0 8x8 m2"},
       75, 1},
      {"last tile with MCUs missing and show-partial: end",
       {{.frame = 2, .flags = SP, .mcus = 1, .win_w = 32}, {.frame = -2, .flags = SP}},
       {"T2@0,0 8x8 m1", "T2@0,0 8x8 m1 E2#2@0,0 32x8 lacks 2"},
       50, 2},
      {"next frame with show-partial ends the unfinished one first",
       {{.frame = 3, .win_x = 5, .win_y = 6}, {.frame = 4, .flags = SP}},
       {"T3@0,0 8x8 m1", "E3#1@5,6 16x8 lacks 1 T4@0,0 8x8 m1"},
       50, 1},
      {"a complete frame is ended once, also when the next one asks for partial frames",
       {{.frame = 3}, {.frame = -3, .flags = SP, .x = 8}, {.frame = 4, .flags = SP}},
       {"T3@0,0 8x8 m1", "T3@8,0 8x8 m1 E3#2@0,0 16x8", "T4@0,0 8x8 m1"},
       100, 0},
      {"next frame without show-partial just moves on",
       {{.frame = 3}, {.frame = 5}},
       {"T3@0,0 8x8 m1", "T5@0,0 8x8 m1"},
       50, 1},
      {"an older frame is not drawn, nor does its last tile end the current one",
       {{.frame = 7}, {.frame = 6}, {.frame = -6}, {.frame = -7, .x = 8}},
       {"T7@0,0 8x8 m1", "stale", "stale", "T7@8,0 8x8 m1 E7#2@0,0 16x8"},
       100, 0},
      {"a late last tile with show-partial ends the current frame, once",
       {{.frame = 7}, {.frame = -6, .flags = SP}, {.frame = -7, .x = 8}},
       {"T7@0,0 8x8 m1", "stale E7#1@0,0 16x8 lacks 1", "T7@8,0 8x8 m1"},
       100, 0},
      {"single-tile frame after an unfinished one: three actions",
       {{.frame = 1}, {.frame = -2, .flags = SP, .mcus = 2}},
       {"T1@0,0 8x8 m1", "E1#1@0,0 16x8 lacks 1 T2@0,0 8x8 m2 E2#1@0,0 16x8"},
       100, 0},
      {"a tile bigger than the window is clipped to it",
       {{.frame = 1, .w = 200, .h = 60, .win_w = 100, .win_h = 50}},
       {"T1@0,0 100x50 m1"},
       0, 0},
      {"duplicated tiles overshoot: the frame does not end",
       {{.frame = 1}, {.frame = 1}, {.frame = -1}},
       {"T1@0,0 8x8 m1", "T1@0,0 8x8 m1", "T1@0,0 8x8 m1"},
       150, -1},
  };
  // Each case starts from a default state so no case leaks into the next.
  for (const frame_case& c : cases) {
    SCOPED_TRACE(c.name);
    udp_frame_state s;
    ASSERT_EQ(c.packets.size(), c.expected.size());
    for (size_t i = 0; i < c.packets.size(); ++i) {
      const udp_step_result r = udp_frame_step(s, datagram(c.packets[i]));
      // Every packet here must parse; the cases test accounting, not refusal.
      ASSERT_EQ(r.parsed.refusal, udp_refusal::none) << r.parsed.message;
      EXPECT_EQ(describe(r.actions), c.expected[i]) << "packet " << i;
    }
    EXPECT_EQ(s.percent, c.percent);
    EXPECT_EQ(s.mcus_remaining, c.remaining);
  }
}

TEST(UdpFrames, NewFrameTakesGeometryFromItsFirstPacket) {
  udp_frame_state s;
  // The 422 size gives 16x8 MCUs, so a 100x50 window needs 7 across (100/16 rounded up) and 7 down
  // (50/8 rounded up), 49 in all. hdr_len 40 puts the jpeglet 8 bytes past the header.
  const auto r = udp_frame_step(s, datagram({.frame = 9, .mcu_size = JRT_MCU_SIZE_422, .win_x = 3,
                                             .win_y = 4, .win_w = 100, .win_h = 50,
                                             .jpeglet = 77, .hdr_len = 40}));
  EXPECT_TRUE(r.actions.new_frame);
  EXPECT_EQ(s.udp_frame, 9);
  EXPECT_EQ(s.udp_tiles, 1);
  EXPECT_EQ(s.mcu_width, 16);
  EXPECT_EQ(s.mcu_height, 8);
  EXPECT_EQ(s.mcus_across, 7);
  EXPECT_EQ(s.mcus_down, 7);
  EXPECT_EQ(s.mcus_needed, 49);
  EXPECT_EQ(s.mcus_received, 1);
  EXPECT_TRUE(s.udp_in_progress);
  ASSERT_EQ(r.actions.count, 1u);
  const udp_tile_action& t = r.actions.list[0].tile_draw;
  EXPECT_EQ(t.jpeglet_offset, 40u);  // from hdr_len, up to the end marker
  EXPECT_EQ(t.jpeglet_length, 77u);
  EXPECT_EQ(t.win_x, 3);
  EXPECT_EQ(t.win_w, 100);
  EXPECT_EQ(t.mcu_width, 16);
  EXPECT_EQ(t.mcu_height, 8);

  // Later packets of the frame keep the frame's geometry whatever they carry.
  const auto r2 = udp_frame_step(s, datagram({.frame = 9, .w = 300, .win_w = 400}));
  EXPECT_FALSE(r2.actions.new_frame);
  EXPECT_EQ(r2.actions.list[0].tile_draw.width, 100);
  EXPECT_EQ(s.mcus_needed, 49);
}

// ---- Hostile datagrams ------------------------------------------------------------------------

// Frame numbers far ahead are refused, measured from the newer of the window's UDP frame and its
// TCP road's frame; a UDP frame adopted that far ahead of the road is forgotten.
TEST(UdpFrames, FramesFarAheadAreRefused) {
  // One packet, with the TCP road frame to set before it and the outcome and forgot_frame flag
  // expected.
  struct step {
    int32_t road;   // the TCP road's frame before the packet
    int32_t frame;  // the packet's (negative: last tile)
    const char* outcome;  // "new", "same", "stale", "refused"
    bool forgot = false;
  };
  struct ahead_case {
    const char* name;
    std::vector<step> steps;
  };
  // A frame number far beyond any reference used in these cases.
  const int32_t forged = 2147483600;
  const std::vector<ahead_case> cases = {
      {"a forged frame is refused and the honest frames go on",
       {{-1, 5, "new"}, {-1, forged, "refused"}, {-1, -forged, "refused"}, {-1, 6, "new"}}},
      {"the window ends exactly kUdpFramesAhead past the UDP frame",
       {{-1, 5, "new"}, {-1, 5 + kUdpFramesAhead + 1, "refused"},
        {-1, 5 + kUdpFramesAhead, "new"}}},
      {"before any UDP frame the TCP road is the reference",
       {{100, 100 + kUdpFramesAhead + 1, "refused"}, {100, 100 + kUdpFramesAhead, "new"}}},
      {"a viewer that joins late accepts the sender's frame numbers",
       {{-1, 900000, "new"}, {900000, 900001, "new"}}},
      {"a forged first frame is forgotten once the TCP road tells the real one",
       {{-1, forged, "new"}, {-1, 7, "stale"}, {6, 7, "new", true}, {7, 8, "new"}}},
      {"the UDP frame may run ahead of the TCP road within the window",
       {{10, 20, "new"}, {10, 21, "new"}, {1000, 22, "new"}}},
  };
  for (const ahead_case& c : cases) {
    SCOPED_TRACE(c.name);
    udp_frame_state s;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const step& st = c.steps[i];
      // Stands in for the TCP loop; with -1 and no UDP frame yet, any first frame is accepted, as
      // the late-joiner case shows.
      s.road_frame = st.road;
      // Snapshot so a refused packet can be shown to leave every field unchanged.
      const udp_frame_state before = s;
      const udp_step_result r = udp_frame_step(s, datagram({.frame = st.frame, .mcus = 1,
                                                            .win_w = 64}));
      ASSERT_EQ(r.parsed.refusal, udp_refusal::none) << r.parsed.message;
      // Checked in this order, so a refused packet is reported as refused even if other flags are
      // set.
      const std::string outcome = r.actions.too_far_ahead ? "refused"
                                  : r.actions.stale       ? "stale"
                                  : r.actions.new_frame   ? "new"
                                                          : "same";
      EXPECT_EQ(outcome, st.outcome) << "step " << i;
      EXPECT_EQ(r.actions.forgot_frame, st.forgot) << "step " << i;
      if (r.actions.too_far_ahead) {
        // Refusal must not adopt, count or forget anything.
        EXPECT_EQ(s, before) << "step " << i;
        EXPECT_EQ(r.actions.count, 0u);
      }
    }
  }
}

// A window in the middle of a frame, which no refused datagram may change.
udp_frame_state state_in_progress() {
  // Frame 5 in a 64-wide window needs 8 MCUs and has 1, so the window is mid-frame when each bad
  // datagram arrives.
  udp_frame_state s;
  udp_frame_step(s, datagram({.frame = 5, .mcus = 1, .win_w = 64}));
  return s;
}

// The good datagram is 32 + 40 + 2 = 74 bytes; every other length from 0 to 75 must be refused for
// its size.
TEST(UdpFrames, EveryTruncationAndExtensionIsRefusedWithoutStateChange) {
  const std::vector<uint8_t> good = datagram({.frame = 6, .jpeglet = 40});
  for (size_t n = 0; n <= good.size() + 1; ++n) {
    if (n == good.size()) continue;
    // Shorter lengths are prefixes; min keeps the copy inside good for the one-byte-longer case.
    std::vector<uint8_t> d(good.begin(), good.begin() + std::min(n, good.size()));
    // Pads the 75-byte case with one zero byte after the end marker.
    d.resize(n, 0);
    udp_frame_state s = state_in_progress();
    const udp_frame_state before = s;
    const udp_step_result r = udp_frame_step(s, d);
    EXPECT_EQ(r.parsed.refusal, udp_refusal::bad_type_or_size) << n;
    EXPECT_EQ(r.actions.count, 0u);
    EXPECT_EQ(s, before) << n;
  }
  // Control: the unaltered datagram is accepted, so each refusal above comes from length alone.
  udp_frame_state s;
  EXPECT_EQ(udp_frame_step(s, good).parsed.refusal, udp_refusal::none);
}

TEST(UdpFrames, BadHeaderFieldsAreRefusedWithoutStateChange) {
  struct row {
    const char* name;
    std::vector<uint8_t> bytes;
    udp_refusal why;
    const char* message;  // exact text where the protocol has one
  };
  // Edits the encoded bytes to reach header values that tile_spec cannot express. From the
  // messages, byte 0 is the type, byte 2 is hdr_len and byte 4 is part of len, since one less
  // there reads as 41.
  const auto patched = [](tile_spec t, auto&& edit) {
    std::vector<uint8_t> d = datagram(t);
    edit(d);
    return d;
  };
  // A 32-byte header plus JRT_MAX_DATAGRAM - 32 jpeglet bytes already reaches JRT_MAX_DATAGRAM,
  // and the end marker takes it two bytes over.
  std::vector<uint8_t> oversize = datagram({.jpeglet = JRT_MAX_DATAGRAM - 32});  // 1502 bytes
  const std::vector<row> rows = {
      {"probe type", patched({}, [](auto& d) { d[0] = 0xE0; }), udp_refusal::bad_type_or_size,
       "Bad type = 224 or size = 44 / 42 for express packet\n"},
      {"len one short", patched({}, [](auto& d) { d[4] -= 1; }), udp_refusal::bad_type_or_size,
       "Bad type = 231 or size = 44 / 41 for express packet\n"},
      {"larger than a datagram", oversize, udp_refusal::bad_type_or_size, nullptr},
      {"hdr_len 31", datagram({.hdr_len = 31}), udp_refusal::bad_hdr_len, nullptr},
      {"hdr_len past len", patched({}, [](auto& d) { d[2] = 43; }), udp_refusal::bad_hdr_len,
       nullptr},
      {"empty jpeglet", datagram({.jpeglet = 0}), udp_refusal::empty_jpeglet, nullptr},
      {"mcu_size 0x00", datagram({.mcu_size = 0x00}), udp_refusal::zero_mcu_width,
       "Problem with zero wndw->mcu_width\n"},
      {"mcu_size 0x01", datagram({.mcu_size = 0x01}), udp_refusal::zero_mcu_width,
       "Problem with zero wndw->mcu_width\n"},
      {"mcu_size 0x20", datagram({.mcu_size = 0x20}), udp_refusal::zero_mcu_height,
       "Problem with zero wndw->mcu_height\n"},
      {"mcu_size 0x12", datagram({.mcu_size = 0x12}), udp_refusal::bad_mcu_size, nullptr},
      {"mcu_size 0xFF", datagram({.mcu_size = 0xFF}), udp_refusal::bad_mcu_size, nullptr},
      {"tile width 0", datagram({.w = 0}), udp_refusal::bad_size, nullptr},
      {"tile height 65535", datagram({.h = 65535}), udp_refusal::bad_size, nullptr},
      {"window width 0", datagram({.win_w = 0}), udp_refusal::bad_size, nullptr},
      {"window height 16385", datagram({.win_h = 16385}), udp_refusal::bad_size, nullptr},
      {"no MCUs", datagram({.mcus = 0}), udp_refusal::bad_mcus, nullptr},
      {"65535 MCUs", datagram({.mcus = 65535}), udp_refusal::bad_mcus, nullptr},
      {"frame INT32_MIN", datagram({.frame = INT32_MIN}), udp_refusal::bad_frame, nullptr},
      {"more MCUs than 10 bytes can code", datagram({.mcus = 41, .jpeglet = 10}),
       udp_refusal::bad_claim, nullptr},
  };
  // Each row starts from the same mid-frame state, so an accepted row would show up as a state
  // change.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    udp_frame_state s = state_in_progress();
    const udp_frame_state before = s;
    const udp_step_result got = udp_frame_step(s, r.bytes);
    EXPECT_EQ(got.parsed.refusal, r.why);
    // Every refusal carries text; exact text is checked only where the row gives one.
    EXPECT_FALSE(got.parsed.message.empty());
    if (r.message != nullptr) {
      EXPECT_EQ(got.parsed.message, r.message);
    }
    EXPECT_EQ(got.actions.count, 0u);
    EXPECT_EQ(s, before);
  }
}

TEST(UdpFrames, LargestWindowAndFrameNumbersStayInRange) {
  udp_frame_state s;
  // A 16384x16384 window with 8x8 MCUs needs 2048 * 2048 = 4194304 MCUs, which the state must
  // hold.
  auto r = udp_frame_step(s, datagram({.frame = INT32_MAX, .win_w = 16384, .win_h = 16384}));
  ASSERT_EQ(r.parsed.refusal, udp_refusal::none);
  EXPECT_EQ(s.mcus_needed, 2048 * 2048);
  // 5000 MCUs in 1250 bytes, four per byte, is accepted, while 41 in 10 bytes is refused in the
  // table above; -INT32_MAX is the lowest last-tile number that parses.
  r = udp_frame_step(s, datagram({.frame = -INT32_MAX, .mcus = 5000, .jpeglet = 1250}));
  ASSERT_EQ(r.parsed.refusal, udp_refusal::none);
  EXPECT_EQ(s.udp_frame, INT32_MAX);
  // 5001 received of 4194304 needed, times 100, truncates to 0 percent.
  EXPECT_EQ(s.percent, int32_t(int64_t(5001) * 100 / (2048 * 2048)));
}

// Random datagrams, mostly well-formed headers with random fields: nothing crashes, nothing is
// drawn outside its datagram, and a window never goes back to an older frame.
TEST(UdpFrames, RandomDatagramsNeverEscapeTheirBytes) {
  // Fixed seed so a failing run can be repeated exactly.
  std::mt19937 rng(1234);
  udp_frame_state s;
  size_t tiles = 0;
  for (int i = 0; i < 200000; ++i) {
    std::vector<uint8_t> d;
    // A quarter of the inputs are random bytes of up to 1599 in length.
    if (rng() % 4 == 0) {
      d.resize(rng() % 1600);
      for (uint8_t& b : d) b = uint8_t(rng());
    } else {
      tile_spec t;
      // Mostly the current frame or its neighbours, sometimes a last tile.
      t.frame = std::max(0, s.udp_frame) + int32_t(rng() % 4) - 1;
      if (rng() % 8 == 0) t.frame = -t.frame;
      // Includes 0x12 and 0x00, which the table shows are refused.
      const uint8_t sizes[] = {0x11, 0x21, 0x22, 0x12, 0x00};
      t.mcu_size = sizes[rng() % 5];
      t.flags = uint8_t(rng() % 4);
      t.mcus = uint16_t(rng() % 8 == 0 ? rng() : rng() % 64);
      t.w = uint16_t(rng() % 8 == 0 ? rng() : rng() % 300);
      t.h = uint16_t(rng() % 300);
      t.win_w = uint16_t(rng() % 8 == 0 ? rng() : rng() % 300);
      t.win_h = uint16_t(rng() % 300);
      t.jpeglet = rng() % 1480;
      // Mostly the real header length, sometimes any byte value.
      t.hdr_len = uint8_t(rng() % 8 == 0 ? rng() : 32);
      d = datagram(t);
      // Sometimes cut short or zero-padded by up to 3 bytes.
      if (rng() % 16 == 0) d.resize(rng() % (d.size() + 4));
    }
    const int32_t frame_before = s.udp_frame;
    const udp_step_result r = udp_frame_step(s, d);
    // The window's frame never moves back, refused or stale packets included.
    ASSERT_GE(s.udp_frame, frame_before);
    ASSERT_LE(r.actions.count, udp_frame_actions::kMax);
    for (const udp_action& a : r.actions.actions()) {
      if (a.kind != udp_action::tile) continue;
      const udp_tile_action& t = a.tile_draw;
      ASSERT_GE(t.jpeglet_offset, jrt_tile_hdr::wire_size);
      ASSERT_GE(t.jpeglet_length, 1u);
      // The jpeglet must end exactly where the FF D9 marker begins.
      ASSERT_EQ(t.jpeglet_offset + t.jpeglet_length + 2, d.size());
      ASSERT_GE(t.width, 1);
      ASSERT_LE(t.width, s.win_w);
      ASSERT_GE(t.height, 1);
      ASSERT_LE(t.height, s.win_h);
      // Tiles are drawn only for the frame the window holds after the step.
      ASSERT_EQ(t.frame, s.udp_frame);
      ASSERT_GE(t.mcu_width, 8);
      ++tiles;
    }
    if (s.udp_frame >= 0) {
      // Once a frame has been adopted, mcus_needed stays positive for the percent division.
      ASSERT_GE(s.mcus_needed, 1);
    }
  }
  // Shows the generator gets past parsing often enough for the checks above to matter.
  EXPECT_GT(tiles, 10000u);  // the generator reaches the accepting path
}

// ---- Window record hand-over ------------------------------------------------------------------

TEST(UdpFrames, StoreLeavesWhatOtherThreadsChanged) {
  wndw w;
  // A fresh wndw loads as the default state.
  udp_frame_state s = udp_state_load(w);
  EXPECT_EQ(s, udp_frame_state{});
  udp_frame_actions done = udp_frame_step(s, datagram({.frame = 1, .win_w = 32})).actions;
  udp_state_store(s, done, w);
  EXPECT_EQ(w.udp_frame, 1);
  // A 32x8 window with 8x8 MCUs needs 4 MCUs.
  EXPECT_EQ(w.mcus_needed, 4);
  EXPECT_EQ(w.udp_in_progress.load(), 1);

  // The painter clears udp_in_progress and the TCP loop sets percent between load and store.
  s = udp_state_load(w);
  // Stands in for other threads writing the record between this thread's load and store.
  w.udp_in_progress.store(0);
  w.percent.store(100);
  done = udp_frame_step(s, datagram({.frame = 1})).actions;
  udp_state_store(s, done, w);
  // The store must not undo the painter's clear or the TCP loop's percent.
  EXPECT_EQ(w.udp_in_progress.load(), 0);
  EXPECT_EQ(w.percent.load(), 100);
  EXPECT_EQ(w.mcus_received, 2);

  // A last tile evaluates the frame and stores its figures.
  s = udp_state_load(w);
  // Third MCU of four: the last tile stores 75 percent and 1 remaining over the TCP loop's 100.
  done = udp_frame_step(s, datagram({.frame = -1})).actions;
  udp_state_store(s, done, w);
  EXPECT_EQ(w.percent.load(), 75);
  EXPECT_EQ(w.mcus_remaining.load(), 1);
}

}  // namespace
