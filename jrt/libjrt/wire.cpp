// Sanity checks on decoded wire records: every size a peer sends is bounded before anything is
// allocated or written with it.
#include "jrt/libjrt/wire.h"

#include <climits>

namespace {

// Inclusive range check from min up to JRT_MAX_DIMENSION. Pixel rectangles pass a min of 1; window
// size and geometry pass 0.
bool dimension_ok(int64_t v, int64_t min) { return v >= min && v <= JRT_MAX_DIMENSION; }

bool mcu_size_ok(uint8_t m) {
  // Accepts only the three MCU layouts the tile codec defines. Any other byte, including one with
  // a valid nibble pair such as 0x12, is rejected.
  return m == JRT_MCU_SIZE_444 || m == JRT_MCU_SIZE_422 || m == JRT_MCU_SIZE_420;
}

}  // namespace

const char* jrt_wire_error_text(jrt_wire_error e) {
  switch (e) {
    case jrt_wire_error::ok: return "ok";
    case jrt_wire_error::bad_magic: return "bad magic number";
    case jrt_wire_error::bad_bpp: return "bytes per pixel other than 4";
    case jrt_wire_error::bad_type: return "bad record type";
    case jrt_wire_error::bad_length: return "bad length";
    case jrt_wire_error::bad_size: return "width or height out of range";
    case jrt_wire_error::short_payload: return "payload shorter than its pixels";
    case jrt_wire_error::bad_mcu_size: return "bad MCU size";
    case jrt_wire_error::bad_hdr_len: return "bad tile header length";
    case jrt_wire_error::empty_jpeglet: return "empty tile";
    case jrt_wire_error::zero_mcu_width: return "MCU width 0";
    case jrt_wire_error::zero_mcu_height: return "MCU height 0";
    case jrt_wire_error::bad_mcus: return "bad MCU count";
    case jrt_wire_error::bad_frame: return "bad frame";
  }
  // Reached for a value outside the enumerators, for example one cast from a raw integer.
  return "unknown";
}

bool jrt_is_pixel_type(int32_t type) {
  switch (type) {
    case JRT_PIXELS_COMPRESSED:
    case JRT_PIXELS:
    case JRT_TILES:
    case JRT_TU_PIXELS:
    case JRT_UPDATE_PIXELS:
      return true;
    default:
      return false;
  }
}

jrt_wire_error jrt_check(const jrt_cfg_hdr& r) {
  if (r.magic != JRT_MAGIC) return jrt_wire_error::bad_magic;
  if (r.bpp != JRT_BPP) return jrt_wire_error::bad_bpp;
  return jrt_wire_error::ok;
}

jrt_wire_error jrt_check(const RemoteseatInfo& r) {
  // Both words must match. rsbase is the magic plus one, so a reply equal to the sender's own
  // first word still fails here.
  if (r.base != JRT_MAGIC || r.rsbase != JRT_RS_MAGIC) return jrt_wire_error::bad_magic;
  return jrt_wire_error::ok;
}

jrt_wire_error jrt_check(const jrt_msg_hdr& r) {
  // A length of 0 or below means "no payload" to the message loop.
  if (r.length > JRT_MAX_PAYLOAD) return jrt_wire_error::bad_length;
  if (jrt_is_pixel_type(r.type)) {
    if (!dimension_ok(r.w, 1) || !dimension_ok(r.h, 1)) return jrt_wire_error::bad_size;
    // The payload is treated as raw pixels when codec_param is 0 or negative. JRT_TILES payloads
    // never are, whatever codec_param holds.
    const bool raw = r.codec_param < 1 && r.type != JRT_TILES;
    // The product is computed in 64 bits. For example, w=100 and h=10 need 4000 bytes, so a length
    // of 3999 is rejected. A length of 0 or less skips the test.
    if (raw && r.length > 0 && int64_t(r.length) < int64_t(r.w) * r.h * JRT_BPP)
      return jrt_wire_error::short_payload;
  } else if (r.type == JRT_WINDOW_SIZE || r.type == JRT_WINDOW_GEOMETRY) {
    if (!dimension_ok(r.w, 0) || !dimension_ok(r.h, 0)) return jrt_wire_error::bad_size;
  }
  return jrt_wire_error::ok;
}

jrt_wire_error jrt_check(const ack_msg& r) {
  return r.type == JRT_ACK_MSG_TYPE ? jrt_wire_error::ok : jrt_wire_error::bad_type;
}

jrt_wire_error jrt_check(const jrt_udp_probe& r) {
  if (r.type != JRT_UDP_PROBE_TYPE) return jrt_wire_error::bad_type;
  // The probe must announce exactly its own 40-byte record size.
  if (r.len != jrt_udp_probe::wire_size) return jrt_wire_error::bad_length;
  return jrt_wire_error::ok;
}

jrt_wire_error jrt_check(const jrt_tile_hdr& r, size_t datagram_len) {
  if (r.type != JRT_EXPRESS_TYPE) return jrt_wire_error::bad_type;
  // For example, a len of 1000 requires a datagram of exactly 1002 bytes, and no datagram may
  // exceed 1500.
  if (datagram_len != size_t(r.len) + 2 || datagram_len > JRT_MAX_DATAGRAM)
    return jrt_wire_error::bad_length;
  if (r.hdr_len < jrt_tile_hdr::wire_size || r.hdr_len > r.len) return jrt_wire_error::bad_hdr_len;
  if (r.hdr_len == r.len) return jrt_wire_error::empty_jpeglet;
  // The zero-nibble tests run before the whitelist, so 0x20 reports zero_mcu_height rather than
  // bad_mcu_size.
  if ((r.mcu_size >> 4) == 0) return jrt_wire_error::zero_mcu_width;
  if ((r.mcu_size & 0x0F) == 0) return jrt_wire_error::zero_mcu_height;
  if (!mcu_size_ok(r.mcu_size)) return jrt_wire_error::bad_mcu_size;
  if (!dimension_ok(r.w, 1) || !dimension_ok(r.h, 1) || !dimension_ok(r.win_w, 1) ||
      !dimension_ok(r.win_h, 1))
    return jrt_wire_error::bad_size;
  if (r.mcus < 1 || r.mcus > JRT_MAX_TILE_MCUS) return jrt_wire_error::bad_mcus;
  // INT32_MIN is the only frame number whose negation overflows int32.
  if (r.frame == INT32_MIN) return jrt_wire_error::bad_frame;
  return jrt_wire_error::ok;
}
