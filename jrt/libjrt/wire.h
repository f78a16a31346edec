// Frame-transport wire records, each laid out here and nowhere else. The one exception is the head
// of an express packet: the tile codec writes it too, so it is laid out once below both, in
// tiles/library/tile_header.h, and named jrt_tile_hdr here.
//
// Every record is little-endian, two's complement, with no padding besides the reserved bytes
// shown. Each struct mirrors its record byte for byte (sizes and offsets are static_asserted), but
// bytes never go on the wire by copying a struct: jrt_encode/jrt_decode move every field
// explicitly. Encoders write reserved bytes as 0; decoders never look at them.
//
// jrt_decode refuses input shorter than the record (the record is left untouched) and reads only
// the record's own bytes, so a longer buffer (a probe datagram, an express packet with its
// jpeglet) is fine. Whether the decoded values make sense is jrt_check's business.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "tiles/library/tile_header.h"

// ---- Constants ---------------------------------------------------------------------------------

// First word of jrt_cfg_hdr; a receiver that sees anything else is not talking to a frame sender.
inline constexpr uint32_t JRT_MAGIC = 0x055CBA5E;
// RemoteseatInfo's second word: the magic + 1, so a reply cannot be an echo of our own header.
inline constexpr uint32_t JRT_RS_MAGIC = JRT_MAGIC + 1;
// What jrt_cfg_hdr carries for version and release; receivers only print them.
inline constexpr uint32_t JRT_VERSION = 0;
inline constexpr uint32_t JRT_RELEASE = 5;
// The transport's only pixel format: B, G, R, A.
inline constexpr uint32_t JRT_BPP = 4;
// RemoteseatInfo os word. Receivers always write 2; senders print "Windows" for 2, else "Linux".
inline constexpr uint32_t JRT_OS_WINDOWS = 2;

// Feature bits (jrt_cfg_hdr sender_flags, RemoteseatInfo flags1).
inline constexpr uint32_t JRT_FEATURE_LATENCY = 0x1;          // main-stream frames may be skipped
inline constexpr uint32_t JRT_FEATURE_RGBA = 0x2;             // alpha may be dropped by the codec
inline constexpr uint32_t JRT_FEATURE_EXTERNAL_VIEWER = 0x4;  // plays well with external viewers
inline constexpr uint32_t JRT_FEATURE_SKYRELAY = 0x8;         // handles stripes of any MCU rows
inline constexpr uint32_t JRT_FEATURES_ALL = 0xF;
// What this sender declares: everything a sender can offer (EXTERNAL_VIEWER is a receiver's).
inline constexpr uint32_t JRT_SENDER_FLAGS =
    JRT_FEATURE_LATENCY | JRT_FEATURE_RGBA | JRT_FEATURE_SKYRELAY;
// What this receiver declares.
inline constexpr uint32_t JRT_RECEIVER_FLAGS = JRT_FEATURES_ALL;

// jrt_cfg_hdr reserved0 (the first reserved word, 0 otherwise) of a sender that serves as many
// receivers as it can: nothing follows the header, and the connection is closed. A receiver that
// knows the word says so and joins again later; one that does not takes the header as any other
// and sees the session end at once.
inline constexpr uint32_t JRT_CFG_SENDER_FULL = 0x4C4C5546;  // "FULL" in memory order

// The 4-byte word of tcp_handshake. Any fixed value works (the receiver echoes it and the sender
// does not compare); "HBQ1" in memory order makes it easy to spot in a capture.
inline constexpr uint32_t JRT_TCP_HANDSHAKE_WORD = 0x31514248;

// Message types (jrt_msg_hdr type). Any other value ends a receiver session.
enum jrt_msg_type : int32_t {
  JRT_CLOSE = 1,
  JRT_PIXELS_COMPRESSED = 2,
  JRT_PIXELS = 3,
  JRT_WINDOW_SIZE = 4,
  JRT_WINDOW_GEOMETRY = 5,
  JRT_FRAME_END = 6,
  JRT_COUNT = 7,
  JRT_STRIPE = 8,  // sender-internal: a captured stripe before compression; never on the wire
  JRT_WINDOW_INFO = 9,
  JRT_VISIBLE_REGION = 10,
  JRT_ACK = 11,
  JRT_TILES = 14,  // sender-internal for a stripe sent as express packets; over TCP a tile stream
  JRT_RELIABLE_ACK = 15,
  JRT_TU_PIXELS = 22,
  JRT_TU_FRAME_END = 26,
  JRT_UPDATE_PIXELS = 32,
  JRT_UPDATE_FRAME_END = 36,
};

// Streams of a frame; the receiver keeps each in the draw-packet class of the same number.
enum jrt_stream : int32_t {
  JRT_STREAM_MAIN = 0,
  JRT_STREAM_TU = 1,
  JRT_STREAM_UPDATE = 2,
};

// jrt_msg_hdr count of a pixel message: -2 on the main stream, -1 on streams 1 and 2.
inline constexpr int32_t JRT_PIXELS_COUNT_MAIN = -2;
inline constexpr int32_t JRT_PIXELS_COUNT_SECONDARY = -1;

// Payload of JRT_ACK: 1472 zero bytes, the largest UDP payload on a 1500-byte MTU, so the
// acknowledgement round trip costs what a full datagram costs.
inline constexpr int32_t JRT_ACK_PAYLOAD_SIZE = 1472;
// ack_msg len: the bytes after its 20-byte head.
inline constexpr uint32_t JRT_ACK_MSG_LEN = 1480;
inline constexpr uint8_t JRT_ACK_MSG_TYPE = JRT_ACK;

// UDP probe (receiver to sender) and express packet (sender to receiver) type bytes.
inline constexpr uint8_t JRT_UDP_PROBE_TYPE = 0xE0;
inline constexpr uint8_t JRT_EXPRESS_TYPE = zyk::tiles::kExpressType;
// jrt_tile_hdr flags bit: show a frame with the tiles received so far.
inline constexpr uint8_t JRT_TILE_SHOW_PARTIAL = zyk::tiles::kTileShowPartial;
// jrt_tile_hdr mcu_size: MCU width / 8 in the high nibble, height / 8 in the low one.
inline constexpr uint8_t JRT_MCU_SIZE_444 = zyk::tiles::kMcuSize444;  // 8 x 8
inline constexpr uint8_t JRT_MCU_SIZE_422 = zyk::tiles::kMcuSize422;  // 16 x 8
inline constexpr uint8_t JRT_MCU_SIZE_420 = zyk::tiles::kMcuSize420;  // 16 x 16

// UDP path: the sender searches its per-receiver port from here; a receiver told port 0 probes
// the fallback port.
inline constexpr int JRT_UDP_BASE_PORT = 7400;
inline constexpr int JRT_UDP_FALLBACK_PORT = 6666;
// Receivers read datagrams of up to 1500 bytes (one Ethernet MTU); no packet is bigger.
inline constexpr size_t JRT_MAX_DATAGRAM = 1500;
// A tile never exceeds 1472 bytes: the largest UDP payload without IP fragmentation on a
// 1500-byte MTU (1500 - 20 IPv4 - 8 UDP).
inline constexpr size_t JRT_MAX_TILE_BYTES = 1472;

// Limits on sizes from the wire (checked by jrt_check before anything is allocated).
inline constexpr int32_t JRT_MAX_PAYLOAD = 64 * 1024 * 1024;  // far above any 16384-row stripe
inline constexpr int32_t JRT_MAX_DIMENSION = 16384;           // widest/tallest screen we accept
// Most MCUs one express packet may claim: a 16384-pixel-wide window of 8-pixel MCUs has 2048 a
// row, and no tile of at most 1472 bytes codes more than a few thousand.
inline constexpr int32_t JRT_MAX_TILE_MCUS = 16384;

// ---- Records -----------------------------------------------------------------------------------

// Sender to receiver, first on the connection.
struct jrt_cfg_hdr {
  static constexpr size_t wire_size = 192;
  uint32_t magic = JRT_MAGIC;
  uint32_t version = JRT_VERSION;
  uint32_t release = JRT_RELEASE;
  uint32_t num_receivers = 0;
  uint32_t bpp = JRT_BPP;
  char displayString[80] = {};
  uint32_t use_vnc = 0;
  uint32_t CT = 0;  // compression type
  uint32_t reserved0 = 0;
  uint32_t sender_flags = JRT_SENDER_FLAGS;
  uint32_t reserved1 = 0;
  uint32_t udp_port = 0;
  uint32_t reserved2 = 0;
  uint32_t probe_word_a = 0;  // proof words: random per link, echoed in every probe
  uint32_t probe_word_b = 0;
  uint8_t reserved3[56] = {};
};

// Receiver to sender, in reply to jrt_cfg_hdr.
struct RemoteseatInfo {
  static constexpr size_t wire_size = 128;
  uint32_t base = JRT_MAGIC;
  uint32_t rsbase = JRT_RS_MAGIC;
  uint8_t reserved0[8] = {};
  uint32_t os = JRT_OS_WINDOWS;
  uint32_t cygwin = 1;
  uint32_t rootless = 1;
  uint8_t reserved1[20] = {};
  uint32_t flags1 = JRT_RECEIVER_FLAGS;
  uint32_t reserved2 = 0;
  uint32_t info_size = wire_size;
  uint8_t reserved3[68] = {};
};

// Sender to receiver after RemoteseatInfo; the receiver sends the same 4 bytes back.
struct tcp_handshake {
  static constexpr size_t wire_size = 4;
  uint32_t word = JRT_TCP_HANDSHAKE_WORD;
};

// Before every message from sender to receiver; `length` payload bytes follow.
struct jrt_msg_hdr {
  static constexpr size_t wire_size = 48;
  int32_t window = 0;
  int32_t type = 0;
  int32_t length = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
  int32_t frame = 0;
  int32_t count = 0;
  int32_t seq = 0;
  int32_t sender_id = 0;
  int32_t codec_param = 0;  // pixel messages: 1 or more means the payload is compressed
};

// Receiver to sender, one per JRT_ACK.
struct ack_msg {
  static constexpr size_t wire_size = 1500;
  uint8_t type = JRT_ACK_MSG_TYPE;
  uint8_t reserved0 = 0;
  uint8_t mcus_remaining = 0;
  uint8_t percent = 0;
  uint32_t len = JRT_ACK_MSG_LEN;
  uint32_t socket = 0;
  int32_t frame = 0;
  uint32_t seq = 0;
  uint8_t reserved1[1480] = {};
};

// UDP datagram, receiver to sender.
struct jrt_udp_probe {
  static constexpr size_t wire_size = 40;
  uint8_t type = JRT_UDP_PROBE_TYPE;
  uint8_t reserved0[3] = {};
  uint16_t len = wire_size;
  uint8_t reserved1[26] = {};
  uint32_t probe_word_a = 0;
  uint32_t probe_word_b = 0;
};

// Head of an express packet (UDP, sender to receiver); the jpeglet and FF D9 follow. The codec
// writes it with the same encoder the receiver decodes it with.
using jrt_tile_hdr = zyk::tiles::TileHeader;

// The structs are pictures of the records: sizes and offsets are the wire's.
static_assert(sizeof(jrt_cfg_hdr) == jrt_cfg_hdr::wire_size);
static_assert(offsetof(jrt_cfg_hdr, displayString) == 0x14);
static_assert(offsetof(jrt_cfg_hdr, use_vnc) == 0x64);
static_assert(offsetof(jrt_cfg_hdr, sender_flags) == 0x70);
static_assert(offsetof(jrt_cfg_hdr, udp_port) == 0x78);
static_assert(offsetof(jrt_cfg_hdr, probe_word_a) == 0x80);
static_assert(offsetof(jrt_cfg_hdr, reserved3) == 0x88);
static_assert(sizeof(RemoteseatInfo) == RemoteseatInfo::wire_size);
static_assert(offsetof(RemoteseatInfo, os) == 0x10);
static_assert(offsetof(RemoteseatInfo, flags1) == 0x30);
static_assert(offsetof(RemoteseatInfo, info_size) == 0x38);
static_assert(offsetof(RemoteseatInfo, reserved3) == 0x3C);
static_assert(sizeof(tcp_handshake) == tcp_handshake::wire_size);
static_assert(sizeof(jrt_msg_hdr) == jrt_msg_hdr::wire_size);
static_assert(offsetof(jrt_msg_hdr, codec_param) == 0x2C);
static_assert(sizeof(ack_msg) == ack_msg::wire_size);
static_assert(offsetof(ack_msg, seq) == 16 && offsetof(ack_msg, reserved1) == 20);
static_assert(sizeof(jrt_udp_probe) == jrt_udp_probe::wire_size);
static_assert(offsetof(jrt_udp_probe, len) == 4 && offsetof(jrt_udp_probe, probe_word_a) == 32);
static_assert(JRT_ACK_MSG_LEN == ack_msg::wire_size - 20);
static_assert(jrt_tile_hdr::wire_size + 2 <= JRT_MAX_TILE_BYTES);

// ---- Encoding and decoding ---------------------------------------------------------------------

namespace jrt_wire {

// Little-endian cursor over a fixed-size record buffer. Offsets are not checked here: the golden
// bytes of jrt/libjrt/tests/wire_test.cpp, built from the record tables, check every codec's.
class Writer {
 public:
  explicit Writer(uint8_t* out) : p_(out) {}
  void u8(size_t at, uint8_t v) { p_[at] = v; }
  void u16(size_t at, uint16_t v) {
    p_[at] = uint8_t(v);
    p_[at + 1] = uint8_t(v >> 8);
  }
  void u32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p_[at + i] = uint8_t(v >> (8 * i));
  }
  void i32(size_t at, int32_t v) { u32(at, uint32_t(v)); }
  void bytes(size_t at, const void* src, size_t n) { std::memcpy(p_ + at, src, n); }

 private:
  uint8_t* p_;
};

class Reader {
 public:
  explicit Reader(const uint8_t* in) : p_(in) {}
  uint8_t u8(size_t at) const { return p_[at]; }
  uint16_t u16(size_t at) const { return uint16_t(p_[at] | (p_[at + 1] << 8)); }
  uint32_t u32(size_t at) const {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p_[at + i];
    return v;
  }
  int32_t i32(size_t at) const { return int32_t(u32(at)); }
  void bytes(size_t at, void* dst, size_t n) const { std::memcpy(dst, p_ + at, n); }

 private:
  const uint8_t* p_;
};

}  // namespace jrt_wire

template <class Rec>
using jrt_bytes = std::array<uint8_t, Rec::wire_size>;

// jrt_cfg_hdr
inline void jrt_encode(const jrt_cfg_hdr& r, std::span<uint8_t, jrt_cfg_hdr::wire_size> out) {
  std::memset(out.data(), 0, out.size());
  jrt_wire::Writer w(out.data());
  w.u32(0x00, r.magic);
  w.u32(0x04, r.version);
  w.u32(0x08, r.release);
  w.u32(0x0C, r.num_receivers);
  w.u32(0x10, r.bpp);
  w.bytes(0x14, r.displayString, sizeof r.displayString);
  w.u32(0x64, r.use_vnc);
  w.u32(0x68, r.CT);
  w.u32(0x6C, r.reserved0);  // JRT_CFG_SENDER_FULL or 0
  w.u32(0x70, r.sender_flags);
  w.u32(0x78, r.udp_port);
  w.u32(0x7C, r.reserved2);
  w.u32(0x80, r.probe_word_a);
  w.u32(0x84, r.probe_word_b);
}
inline bool jrt_decode(std::span<const uint8_t> in, jrt_cfg_hdr& r) {
  if (in.size() < jrt_cfg_hdr::wire_size) return false;
  jrt_wire::Reader d(in.data());
  r = jrt_cfg_hdr{};
  r.magic = d.u32(0x00);
  r.version = d.u32(0x04);
  r.release = d.u32(0x08);
  r.num_receivers = d.u32(0x0C);
  r.bpp = d.u32(0x10);
  d.bytes(0x14, r.displayString, sizeof r.displayString);
  r.use_vnc = d.u32(0x64);
  r.CT = d.u32(0x68);
  r.reserved0 = d.u32(0x6C);
  r.sender_flags = d.u32(0x70);
  r.udp_port = d.u32(0x78);
  r.reserved2 = 0;  // reserved: never interpreted
  r.probe_word_a = d.u32(0x80);
  r.probe_word_b = d.u32(0x84);
  return true;
}

// RemoteseatInfo
inline void jrt_encode(const RemoteseatInfo& r,
                       std::span<uint8_t, RemoteseatInfo::wire_size> out) {
  std::memset(out.data(), 0, out.size());
  jrt_wire::Writer w(out.data());
  w.u32(0x00, r.base);
  w.u32(0x04, r.rsbase);
  w.u32(0x10, r.os);
  w.u32(0x14, r.cygwin);
  w.u32(0x18, r.rootless);
  w.u32(0x30, r.flags1);
  w.u32(0x38, r.info_size);
}
inline bool jrt_decode(std::span<const uint8_t> in, RemoteseatInfo& r) {
  if (in.size() < RemoteseatInfo::wire_size) return false;
  jrt_wire::Reader d(in.data());
  r = RemoteseatInfo{};
  r.base = d.u32(0x00);
  r.rsbase = d.u32(0x04);
  r.os = d.u32(0x10);
  r.cygwin = d.u32(0x14);
  r.rootless = d.u32(0x18);
  r.flags1 = d.u32(0x30);
  r.info_size = d.u32(0x38);
  return true;
}

// tcp_handshake
inline void jrt_encode(const tcp_handshake& r, std::span<uint8_t, tcp_handshake::wire_size> out) {
  jrt_wire::Writer(out.data()).u32(0, r.word);
}
inline bool jrt_decode(std::span<const uint8_t> in, tcp_handshake& r) {
  if (in.size() < tcp_handshake::wire_size) return false;
  r.word = jrt_wire::Reader(in.data()).u32(0);
  return true;
}

// jrt_msg_hdr: twelve 32-bit words in field order.
inline void jrt_encode(const jrt_msg_hdr& r, std::span<uint8_t, jrt_msg_hdr::wire_size> out) {
  jrt_wire::Writer w(out.data());
  const int32_t words[12] = {r.window, r.type,  r.length, r.x,   r.y,         r.w,
                             r.h,      r.frame, r.count,  r.seq, r.sender_id, r.codec_param};
  for (size_t i = 0; i < 12; ++i) w.i32(4 * i, words[i]);
}
inline bool jrt_decode(std::span<const uint8_t> in, jrt_msg_hdr& r) {
  if (in.size() < jrt_msg_hdr::wire_size) return false;
  jrt_wire::Reader d(in.data());
  int32_t* const fields[12] = {&r.window, &r.type,  &r.length, &r.x,   &r.y,         &r.w,
                               &r.h,      &r.frame, &r.count,  &r.seq, &r.sender_id, &r.codec_param};
  for (size_t i = 0; i < 12; ++i) *fields[i] = d.i32(4 * i);
  return true;
}

// ack_msg
inline void jrt_encode(const ack_msg& r, std::span<uint8_t, ack_msg::wire_size> out) {
  std::memset(out.data(), 0, out.size());
  jrt_wire::Writer w(out.data());
  w.u8(0, r.type);
  w.u8(2, r.mcus_remaining);
  w.u8(3, r.percent);
  w.u32(4, r.len);
  w.u32(8, r.socket);
  w.i32(12, r.frame);
  w.u32(16, r.seq);
}
inline bool jrt_decode(std::span<const uint8_t> in, ack_msg& r) {
  if (in.size() < ack_msg::wire_size) return false;
  jrt_wire::Reader d(in.data());
  r.type = d.u8(0);
  r.reserved0 = 0;
  r.mcus_remaining = d.u8(2);
  r.percent = d.u8(3);
  r.len = d.u32(4);
  r.socket = d.u32(8);
  r.frame = d.i32(12);
  r.seq = d.u32(16);
  std::memset(r.reserved1, 0, sizeof r.reserved1);
  return true;
}

// jrt_udp_probe
inline void jrt_encode(const jrt_udp_probe& r, std::span<uint8_t, jrt_udp_probe::wire_size> out) {
  std::memset(out.data(), 0, out.size());
  jrt_wire::Writer w(out.data());
  w.u8(0, r.type);
  w.u16(4, r.len);
  w.u32(32, r.probe_word_a);
  w.u32(36, r.probe_word_b);
}
inline bool jrt_decode(std::span<const uint8_t> in, jrt_udp_probe& r) {
  if (in.size() < jrt_udp_probe::wire_size) return false;
  jrt_wire::Reader d(in.data());
  r = jrt_udp_probe{};
  r.type = d.u8(0);
  r.len = d.u16(4);
  r.probe_word_a = d.u32(32);
  r.probe_word_b = d.u32(36);
  return true;
}

// jrt_tile_hdr
inline void jrt_encode(const jrt_tile_hdr& r, std::span<uint8_t, jrt_tile_hdr::wire_size> out) {
  zyk::tiles::EncodeTileHeader(r, out);
}
inline bool jrt_decode(std::span<const uint8_t> in, jrt_tile_hdr& r) {
  return zyk::tiles::DecodeTileHeader(in, r);
}

// JRT_VISIBLE_REGION payload: a box count (int32), then per box four int16 values, left, right,
// top, bottom, in the frames' (screen) coordinates. No boxes: the window shows nothing now.
struct jrt_region_box {
  int16_t left = 0, right = 0, top = 0, bottom = 0;
};
inline constexpr size_t JRT_REGION_ONE_BOX_SIZE = 4 + 8;
inline std::array<uint8_t, JRT_REGION_ONE_BOX_SIZE> jrt_region_of_one_box(const jrt_region_box& b) {
  std::array<uint8_t, JRT_REGION_ONE_BOX_SIZE> out{};
  jrt_wire::Writer w(out.data());
  w.i32(0, 1);
  w.u16(4, uint16_t(b.left));
  w.u16(6, uint16_t(b.right));
  w.u16(8, uint16_t(b.top));
  w.u16(10, uint16_t(b.bottom));
  return out;
}

// Convenience: the record's bytes in a fresh array.
template <class Rec>
inline jrt_bytes<Rec> jrt_encoded(const Rec& r) {
  jrt_bytes<Rec> b{};
  jrt_encode(r, std::span<uint8_t, Rec::wire_size>(b));
  return b;
}

// ---- Checks on decoded records -----------------------------------------------------------------

// Why a decoded record must not be used. jrt_check rejects only what no reader could use safely;
// the readers judge the rest themselves (the receiver prints its own message for a bad magic or a
// bad express packet).
enum class jrt_wire_error {
  ok,
  bad_magic,      // jrt_cfg_hdr magic, RemoteseatInfo base or rsbase
  bad_bpp,        // jrt_cfg_hdr bpp other than 4
  bad_type,       // ack, probe or express packet type byte
  bad_length,     // payload length beyond JRT_MAX_PAYLOAD, probe len, express len vs datagram
  bad_size,       // width or height outside 1..JRT_MAX_DIMENSION (0 allowed for window sizes)
  short_payload,  // uncompressed pixels with fewer than w x h x 4 bytes
  bad_mcu_size,   // express packet mcu_size none of 0x11, 0x21, 0x22 (nor a zero nibble)
  bad_hdr_len,    // express packet jpeglet offset outside 32..len
  empty_jpeglet,  // express packet with nothing between its header and its end marker
  zero_mcu_width,   // express packet mcu_size with a high nibble of 0
  zero_mcu_height,  // express packet mcu_size with a low nibble of 0
  bad_mcus,       // express packet MCU count outside 1..JRT_MAX_TILE_MCUS
  bad_frame,      // express packet frame number whose negation does not exist
};

const char* jrt_wire_error_text(jrt_wire_error e);

jrt_wire_error jrt_check(const jrt_cfg_hdr& r);
jrt_wire_error jrt_check(const RemoteseatInfo& r);
// Pixel messages (2, 3, 14, 22, 32) need a rectangle of 1..16384 on each side, window size and
// geometry messages 0..16384; a raw pixel payload (codec_param < 1, length > 0) must cover the
// rectangle. Unknown types pass: the message loop has its own rule for them.
jrt_wire_error jrt_check(const jrt_msg_hdr& r);
jrt_wire_error jrt_check(const ack_msg& r);
// The probe's words are the listener's to compare; this checks type and len only.
jrt_wire_error jrt_check(const jrt_udp_probe& r);
// datagram_len: bytes received for the whole express packet. Every fault of the header alone, in
// this order: type and length, jpeglet offset, empty jpeglet, MCU size, sizes, MCU count, frame.
jrt_wire_error jrt_check(const jrt_tile_hdr& r, size_t datagram_len);

// True for the types that carry a stripe's pixels.
bool jrt_is_pixel_type(int32_t type);
