#include "receiver/engine/udp_frames.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "receiver/engine/tile_claims.h"

namespace {

udp_parse_result refuse(udp_refusal why, std::string message) {
  udp_parse_result r;
  r.refusal = why;
  r.message = std::move(message);
  return r;
}

std::string bad_type_or_size(int type, size_t length, int len) {
  char line[96];
  snprintf(line, sizeof line, "Bad type = %d or size = %d / %d for express packet\n", type,
           int(length), len);
  return line;
}

std::string refused(const char* what, const jrt_tile_hdr& h) {
  char line[128];
  snprintf(line, sizeof line, "express packet refused (%s): window %x frame %d\n", what,
           unsigned(h.window), h.frame);
  return line;
}

// Clamps a 64-bit count into the record's 32-bit field.
int32_t clamp32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

int32_t percent_of(int32_t received, int32_t needed) {
  return clamp32(int64_t(received) * 100 / needed);
}

udp_frame_end_action end_of(const udp_frame_state& s) {
  const int32_t missing = clamp32(std::max<int64_t>(0, int64_t(s.mcus_needed) - s.mcus_received));
  return {s.udp_frame, s.udp_tiles, s.win_x, s.win_y, s.win_w, s.win_h, missing};
}

void push_end(udp_frame_actions& out, udp_frame_state& s) {
  if (s.udp_frame_ended) return;
  s.udp_frame_ended = true;
  udp_action& a = out.list[out.count++];
  a.kind = udp_action::frame_end;
  a.frame_ends = end_of(s);
}

// The frame left unfinished is evaluated for the acknowledgements; a new one takes the packet's
// window rectangle and MCU size (both checked by the parser, so the counts are never 0).
void start_frame(udp_frame_state& s, const udp_express& p) {
  s.mcus_remaining = s.mcus_needed - s.mcus_received;
  s.percent = s.mcus_needed > 0 ? percent_of(s.mcus_received, s.mcus_needed) : 0;
  const jrt_tile_hdr& h = p.hdr;
  s.udp_frame = p.frame;
  s.udp_frame_ended = false;
  s.udp_tiles = 0;
  s.win_x = h.win_x;
  s.win_y = h.win_y;
  s.win_w = h.win_w;
  s.win_h = h.win_h;
  s.mcu_height = (h.mcu_size & 0x0F) * 8;
  s.mcu_width = (h.mcu_size >> 4) * 8;
  s.mcus_across = (s.win_w + s.mcu_width - 1) / s.mcu_width;
  s.mcus_down = (s.win_h + s.mcu_height - 1) / s.mcu_height;
  s.mcus_needed = clamp32(int64_t(s.mcus_across) * s.mcus_down);
  s.mcus_received = 0;
  s.udp_in_progress = true;
}

}  // namespace

udp_parse_result udp_express_parse(std::span<const uint8_t> datagram) {
  jrt_tile_hdr h;
  if (!jrt_decode(datagram, h))  // shorter than the header
    return refuse(udp_refusal::bad_type_or_size,
                  bad_type_or_size(datagram.empty() ? 0 : datagram[0], datagram.size(), 0));
  switch (jrt_check(h, datagram.size())) {
    case jrt_wire_error::ok:
      break;
    case jrt_wire_error::bad_type:
    case jrt_wire_error::bad_length:
      return refuse(udp_refusal::bad_type_or_size,
                    bad_type_or_size(h.type, datagram.size(), h.len));
    case jrt_wire_error::bad_hdr_len:
      return refuse(udp_refusal::bad_hdr_len, refused("bad header length", h));
    case jrt_wire_error::empty_jpeglet:
      return refuse(udp_refusal::empty_jpeglet, refused("empty tile", h));
    case jrt_wire_error::zero_mcu_width:
      return refuse(udp_refusal::zero_mcu_width, "Problem with zero wndw->mcu_width\n");
    case jrt_wire_error::zero_mcu_height:
      return refuse(udp_refusal::zero_mcu_height, "Problem with zero wndw->mcu_height\n");
    case jrt_wire_error::bad_mcu_size:
      return refuse(udp_refusal::bad_mcu_size, refused("bad MCU size", h));
    case jrt_wire_error::bad_size:
      return refuse(udp_refusal::bad_size, refused("size out of range", h));
    case jrt_wire_error::bad_mcus:
      return refuse(udp_refusal::bad_mcus, refused("bad MCU count", h));
    case jrt_wire_error::bad_frame:
      return refuse(udp_refusal::bad_frame, refused("bad frame", h));
    default:  // the faults of other records: none comes from an express packet's header
      return refuse(udp_refusal::bad_type_or_size,
                    bad_type_or_size(h.type, datagram.size(), h.len));
  }
  // More MCUs than the bytes can code: the count would make the painter's work out of
  // proportion to the datagram (the painter checks the tile's size before it decodes).
  if (h.mcus > kBlocksPerCodedByte * (int32_t(h.len) - h.hdr_len)) {
    return refuse(udp_refusal::bad_claim, refused("more MCUs than its bytes can code", h));
  }

  udp_parse_result r;
  udp_express& p = r.packet;
  p.hdr = h;
  p.last = h.frame < 0;
  p.frame = p.last ? -h.frame : h.frame;
  p.show_partial = (h.flags & JRT_TILE_SHOW_PARTIAL) != 0;
  p.jpeglet_offset = h.hdr_len;
  p.jpeglet_length = size_t(h.len) - h.hdr_len;
  return r;
}

namespace {

bool beyond_window(int32_t frame, int32_t current) {
  return current >= 0 && int64_t(frame) > int64_t(current) + kUdpFramesAhead;
}

// The frame is dropped without an end: nothing of it reaches the painter again.
void forget_frame(udp_frame_state& s) {
  s.udp_frame = -1;
  s.udp_tiles = 0;
  s.mcus_received = 0;
  s.udp_frame_ended = false;
}

}  // namespace

udp_frame_actions udp_frame_apply(udp_frame_state& s, const udp_express& p) {
  udp_frame_actions out;
  if (s.road_frame >= 0 && beyond_window(s.udp_frame, s.road_frame)) {
    forget_frame(s);
    out.forgot_frame = true;
  }
  if (beyond_window(p.frame, std::max(s.udp_frame, s.road_frame))) {
    out.too_far_ahead = true;
    return out;
  }
  if (p.frame < s.udp_frame) {
    out.stale = true;
    // A late last tile that asks for partial frames ends the window's current frame.
    if (p.last && p.show_partial) push_end(out, s);
    return out;
  }
  bool end_frame = p.last && p.show_partial;
  if (p.frame > s.udp_frame) {
    // The frame left behind is shown as far as it came, when the sender asks for that.
    if (s.udp_in_progress && s.udp_tiles > 0 && p.show_partial) push_end(out, s);
    start_frame(s, p);
    out.new_frame = true;
  }
  out.evaluated = out.new_frame || p.last;

  s.udp_tiles += 1;
  s.mcus_received = clamp32(int64_t(s.mcus_received) + p.hdr.mcus);
  if (p.last) {
    if (s.mcus_received == s.mcus_needed) {
      end_frame = true;
      s.mcus_remaining = 0;
      s.percent = 100;
    } else {
      s.mcus_remaining = clamp32(int64_t(s.mcus_needed) - s.mcus_received);
      s.percent = percent_of(s.mcus_received, s.mcus_needed);
    }
  }

  udp_action& a = out.list[out.count++];
  a.kind = udp_action::tile;
  udp_tile_action& t = a.tile_draw;
  t.frame = p.frame;
  t.x = p.hdr.x;
  t.y = p.hdr.y;
  t.width = std::min<int32_t>(p.hdr.w, s.win_w);
  t.height = std::min<int32_t>(p.hdr.h, s.win_h);
  t.mcus = p.hdr.mcus;
  t.jpeglet_offset = p.jpeglet_offset;
  t.jpeglet_length = p.jpeglet_length;
  t.win_x = s.win_x;
  t.win_w = s.win_w;
  t.mcu_width = s.mcu_width;
  t.mcu_height = s.mcu_height;

  if (end_frame) push_end(out, s);
  return out;
}

udp_step_result udp_frame_step(udp_frame_state& s, std::span<const uint8_t> datagram) {
  udp_step_result r;
  r.parsed = udp_express_parse(datagram);
  if (r.parsed.refusal == udp_refusal::none) r.actions = udp_frame_apply(s, r.parsed.packet);
  return r;
}
