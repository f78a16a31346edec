// Per-window accounting of UDP frames: what one express packet does to its window's UDP frame,
// as a pure state machine the UDP reader drives (no sockets, no painter, no allocation).
//
// Use: udp_express_parse checks every header field of a datagram (jrt_check, then what the
// painter's work may claim) before anything looks at it; a refused datagram is dropped with the
// returned message and touches no state (not even a window lookup). For an accepted one the reader finds the window record of packet.hdr.window, runs
// udp_frame_apply on that window's state and queues the actions in order: tiles_packet (codec
// parameter 1, stream 0, a copy of the jpeglet range) and frame_end_packet (stream 0).
//
// Thread: the session's UDP reader only; the state is that window's, owned by this one thread
// (the painter may clear the record's udp_in_progress; load it into the state before applying).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "jrt/libjrt/wire.h"

// Why an express packet was refused.
enum class udp_refusal {
  none,
  bad_type_or_size,  // type other than 0xE7, len + 2 other than the datagram's length, too short
  bad_hdr_len,       // jpeglet offset before the end of the header or past the packet
  empty_jpeglet,     // nothing between the header and the end marker
  zero_mcu_width,    // high nibble of mcu_size 0
  zero_mcu_height,   // low nibble of mcu_size 0
  bad_mcu_size,      // none of 0x11, 0x21, 0x22
  bad_size,          // tile or window width or height outside 1..16384
  bad_mcus,          // MCU count outside 1..16384
  bad_frame,         // a frame number whose negation does not exist
  bad_claim,         // more MCUs than the jpeglet's bytes can code
};

// A datagram whose header passed every check.
struct udp_express {
  jrt_tile_hdr hdr;
  int32_t frame = 0;    // the frame number, whatever the sign on the wire
  bool last = false;    // the frame's last tile (negative frame on the wire)
  bool show_partial = false;
  size_t jpeglet_offset = 0;  // the jpeglet: bytes [offset, offset + length) of the datagram,
  size_t jpeglet_length = 0;  // without the two-byte end marker
};

struct udp_parse_result {
  udp_refusal refusal = udp_refusal::none;
  std::string message;  // the line to print for a refusal (ends in a newline); empty when none
  udp_express packet;   // valid only when refusal is none
};

udp_parse_result udp_express_parse(std::span<const uint8_t> datagram);

// The UDP fields of one window record (same names, same meanings).
struct udp_frame_state {
  int32_t udp_frame = -1;  // -1: no UDP frame yet
  int32_t udp_tiles = 0;
  int32_t win_x = 0, win_y = 0, win_w = 0, win_h = 0;
  int32_t mcu_width = 0, mcu_height = 0;
  int32_t mcus_across = 0, mcus_down = 0, mcus_needed = 0, mcus_received = 0;
  int32_t mcus_remaining = 0;
  int32_t percent = 0;
  bool udp_in_progress = false;
  bool udp_frame_ended = false;  // an end was queued for udp_frame: a frame is shown once
  // Input, never changed here: the newest frame number the window's TCP road carried (-1 for
  // none). That road is key-checked; express packets carry no proof of their sender.
  int32_t road_frame = -1;
  bool operator==(const udp_frame_state&) const = default;
};

// A tile to draw: at x, y, clipped to the window's size, with the geometry of its own frame.
struct udp_tile_action {
  int32_t frame = 0;
  int32_t x = 0, y = 0, width = 0, height = 0;
  int32_t mcus = 0;
  size_t jpeglet_offset = 0, jpeglet_length = 0;
  int32_t win_x = 0, win_w = 0, mcu_width = 0, mcu_height = 0;  // the frame's tile geometry
};

// A frame to end: its number, the tiles it received and the window rectangle it had.
struct udp_frame_end_action {
  int32_t frame = 0;
  int32_t count = 0;
  int32_t x = 0, y = 0, width = 0, height = 0;
  int32_t mcus_missing = 0;  // above 0: the frame is shown partially
};

struct udp_action {
  enum kind_t { tile, frame_end } kind = tile;
  udp_tile_action tile_draw;        // kind tile
  udp_frame_end_action frame_ends;  // kind frame_end
};

// At most: the end of the frame this packet leaves, its tile, the end of its own frame.
struct udp_frame_actions {
  static constexpr size_t kMax = 3;
  udp_action list[kMax];
  size_t count = 0;
  bool new_frame = false;  // the packet started a newer frame (udp_in_progress set)
  bool evaluated = false;  // percent and mcus_remaining were computed anew
  bool stale = false;      // the packet belonged to an older frame and was dropped
  bool too_far_ahead = false;  // refused: its frame is beyond the window of frames ahead
  bool forgot_frame = false;   // the window's UDP frame was that far ahead of the TCP road
  std::span<const udp_action> actions() const { return {list, count}; }
};

// How far ahead of the window's current frame (the newer of its UDP frame and its TCP road's) a
// frame number may be. Anyone who can send from the sender's address can forge a datagram; a
// frame number far ahead, once adopted, would make every honest tile look stale.
inline constexpr int32_t kUdpFramesAhead = 1024;

// Applies one accepted packet to its window's state. A packet of an older frame is not drawn;
// when it is its frame's last tile and asks for partial frames, it ends the window's current
// frame. A frame beyond kUdpFramesAhead is refused and changes nothing. A current UDP frame that
// far ahead of the TCP road (adopted before the road knew a frame) is forgotten first.
udp_frame_actions udp_frame_apply(udp_frame_state& s, const udp_express& packet);

// Parse and apply in one step (a refused datagram leaves s as it was); for tests and fuzzing.
struct udp_step_result {
  udp_parse_result parsed;
  udp_frame_actions actions;
};
udp_step_result udp_frame_step(udp_frame_state& s, std::span<const uint8_t> datagram);
