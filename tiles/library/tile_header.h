// The head of an express packet: the 32-byte record in front of every tile's jpeglet. The tile
// codec writes it (from the sender's template, with each tile's own words) and the receiver reads
// it back, both through EncodeTileHeader / DecodeTileHeader below, so the two sides share one
// layout. It lives here, header-only, because the codec links nothing of the transport while the
// transport already builds on the codec's headers (as it does for codec_params.h); the wire
// module names it jrt_tile_hdr.
//
// Little-endian words, no padding. The struct is a picture of the record (offsets are
// static_asserted), but bytes never go out by copying it: every field is moved explicitly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zyk::tiles {

// Type byte of an express packet; the receiver drops a datagram with any other.
inline constexpr uint8_t kExpressType = 0xE7;
// flags bit: the receiver shows a frame with the tiles received so far.
inline constexpr uint8_t kTileShowPartial = 0x1;
// mcu_size: MCU width / 8 in the high nibble, MCU height / 8 in the low one.
inline constexpr uint8_t kMcuSize444 = 0x11;  // 8 x 8
inline constexpr uint8_t kMcuSize422 = 0x21;  // 16 x 8
inline constexpr uint8_t kMcuSize420 = 0x22;  // 16 x 16

// Byte offsets of the fields.
namespace tile_hdr {
constexpr int kType = 0;     // u8
constexpr int kMcuSize = 1;  // u8
constexpr int kHdrLen = 2;   // u8, offset of the jpeglet
constexpr int kFlags = 3;    // u8
constexpr int kLen = 4;      // u16
constexpr int kMcus = 6;     // u16
constexpr int kWindow = 8;   // i32
constexpr int kFrame = 12;   // i32
constexpr int kX = 16;       // u16 from here on
constexpr int kY = 18;
constexpr int kW = 20;
constexpr int kH = 22;
constexpr int kWinX = 24;
constexpr int kWinY = 26;
constexpr int kWinW = 28;
constexpr int kWinH = 30;
}  // namespace tile_hdr

struct TileHeader {
  static constexpr size_t wire_size = 32;
  uint8_t type = kExpressType;
  uint8_t mcu_size = 0;
  uint8_t hdr_len = wire_size;  // offset of the jpeglet
  uint8_t flags = 0;
  uint16_t len = 0;   // datagram length minus the 2-byte EOI
  uint16_t mcus = 0;  // MCUs coded in this tile
  int32_t window = 0;
  int32_t frame = 0;  // negative only in the frame's last tile
  // On entry to the codec the stripe's rectangle, in a packet the tile's (screen coordinates).
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t w = 0;
  uint16_t h = 0;
  // The window's client rectangle.
  uint16_t win_x = 0;
  uint16_t win_y = 0;
  uint16_t win_w = 0;
  uint16_t win_h = 0;
};

static_assert(sizeof(TileHeader) == TileHeader::wire_size);
static_assert(offsetof(TileHeader, type) == tile_hdr::kType);
static_assert(offsetof(TileHeader, mcu_size) == tile_hdr::kMcuSize);
static_assert(offsetof(TileHeader, hdr_len) == tile_hdr::kHdrLen);
static_assert(offsetof(TileHeader, flags) == tile_hdr::kFlags);
static_assert(offsetof(TileHeader, len) == tile_hdr::kLen);
static_assert(offsetof(TileHeader, mcus) == tile_hdr::kMcus);
static_assert(offsetof(TileHeader, window) == tile_hdr::kWindow);
static_assert(offsetof(TileHeader, frame) == tile_hdr::kFrame);
static_assert(offsetof(TileHeader, x) == tile_hdr::kX);
static_assert(offsetof(TileHeader, y) == tile_hdr::kY);
static_assert(offsetof(TileHeader, w) == tile_hdr::kW);
static_assert(offsetof(TileHeader, h) == tile_hdr::kH);
static_assert(offsetof(TileHeader, win_x) == tile_hdr::kWinX);
static_assert(offsetof(TileHeader, win_y) == tile_hdr::kWinY);
static_assert(offsetof(TileHeader, win_w) == tile_hdr::kWinW);
static_assert(offsetof(TileHeader, win_h) == tile_hdr::kWinH);
static_assert(tile_hdr::kWinH + 2 == TileHeader::wire_size);

namespace tile_hdr_detail {
inline void put_le(uint8_t* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get_le(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
}  // namespace tile_hdr_detail

inline void EncodeTileHeader(const TileHeader& r, std::span<uint8_t, TileHeader::wire_size> out) {
  using tile_hdr_detail::put_le;
  uint8_t* p = out.data();
  p[tile_hdr::kType] = r.type;
  p[tile_hdr::kMcuSize] = r.mcu_size;
  p[tile_hdr::kHdrLen] = r.hdr_len;
  p[tile_hdr::kFlags] = r.flags;
  put_le(p + tile_hdr::kLen, r.len, 2);
  put_le(p + tile_hdr::kMcus, r.mcus, 2);
  put_le(p + tile_hdr::kWindow, static_cast<uint32_t>(r.window), 4);
  put_le(p + tile_hdr::kFrame, static_cast<uint32_t>(r.frame), 4);
  const uint16_t tail[8] = {r.x, r.y, r.w, r.h, r.win_x, r.win_y, r.win_w, r.win_h};
  for (int i = 0; i < 8; ++i) put_le(p + tile_hdr::kX + 2 * i, tail[i], 2);
}

// Refuses input shorter than the record (the record is left untouched); reads only the record's
// own bytes, so a whole packet decodes its head.
inline bool DecodeTileHeader(std::span<const uint8_t> in, TileHeader& r) {
  using tile_hdr_detail::get_le;
  if (in.size() < TileHeader::wire_size) return false;
  const uint8_t* p = in.data();
  r.type = p[tile_hdr::kType];
  r.mcu_size = p[tile_hdr::kMcuSize];
  r.hdr_len = p[tile_hdr::kHdrLen];
  r.flags = p[tile_hdr::kFlags];
  r.len = static_cast<uint16_t>(get_le(p + tile_hdr::kLen, 2));
  r.mcus = static_cast<uint16_t>(get_le(p + tile_hdr::kMcus, 2));
  r.window = static_cast<int32_t>(get_le(p + tile_hdr::kWindow, 4));
  r.frame = static_cast<int32_t>(get_le(p + tile_hdr::kFrame, 4));
  uint16_t* const tail[8] = {&r.x, &r.y, &r.w, &r.h, &r.win_x, &r.win_y, &r.win_w, &r.win_h};
  for (int i = 0; i < 8; ++i) *tail[i] = static_cast<uint16_t>(get_le(p + tile_hdr::kX + 2 * i, 2));
  return true;
}

}  // namespace zyk::tiles
