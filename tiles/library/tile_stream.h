// The tile stream: one express packet per tile, a 32-byte transport header followed by the
// jpeglet (a baseline JPEG scan reduced to what one tile needs) and EOI.
//
//   0   32      transport tile header (little-endian words, offsets below)
//   32  2       FF DE  tile frame segment (no length field): quality, height, width (big-endian
//               16-bit), Nf, then per component Ci, H<<4|V, Tq
//   41+3Nf      FF DA  SOS: Ls = 2Nf+6, Ns = Nf, per component Cs, Td<<4|Ta, then 0, 63, 0
//   49+5Nf      entropy-coded MCUs (FF 00 stuffing, last byte padded with 1-bits)
//   end-2       FF D9  EOI
//
// No SOI, DQT, DHT, SOF or restart markers: both sides derive the tables from the quality and
// the component layout. Each tile starts with zero DC predictors and decodes on its own.
#pragma once

#include <cstdint>
#include <cstring>

#include "tiles/library/jpeg_types.h"

namespace zyk::tiles {

// Byte offsets inside the 32-byte transport tile header (little-endian fields).
namespace tile_hdr {
constexpr int kType = 0;     // u8, 0xE7
constexpr int kMcuSize = 1;  // u8, MCU width/8 << 4 | MCU height/8
constexpr int kHdrLen = 2;   // u8, 32: offset of the jpeglet
constexpr int kFlags = 3;    // u8
constexpr int kLen = 4;      // u16, datagram length - 2 (without EOI)
constexpr int kMcus = 6;     // u16, MCUs in this tile
constexpr int kWindow = 8;   // u32
constexpr int kFrame = 12;   // i32, negative only in the frame's very last tile
constexpr int kX = 16;       // u16 each: stripe rectangle on entry, tile rectangle per tile
constexpr int kY = 18;
constexpr int kW = 20;
constexpr int kH = 22;
constexpr int kWinX = 24;
constexpr int kWinY = 26;
constexpr int kWinW = 28;
constexpr int kWinH = 30;
}  // namespace tile_hdr

constexpr int kTileHeaderBytes = 32;
constexpr int kTileFrameMarker = 0xFFDE;
constexpr int kSosMarker = 0xFFDA;
constexpr int kEoiMarker = 0xFFD9;

// 1250: a tile closes after the MCU that takes its written bytes past this.
constexpr int kTileCloseBytes = 1250;
// 1472: largest UDP payload without IP fragmentation on a 1500-byte MTU; no tile is larger.
constexpr int kTileMaxBytes = 1472;

// Transport header plus tile frame segment for Nf components (at most 53 bytes for Nf = 4).
constexpr int TileFrameBytes(int nf) { return kTileHeaderBytes + 2 + 6 + 1 + 3 * nf; }
// SOS segment including its marker.
constexpr int ScanHeaderBytes(int nf) { return 2 + 2 + 1 + 2 * nf + 3; }
// Bytes in front of the entropy-coded data: 64 for Nf = 3.
constexpr int TileDataOffset(int nf) { return TileFrameBytes(nf) + ScanHeaderBytes(nf); }
static_assert(TileDataOffset(3) == 64);
static_assert(TileFrameBytes(4) == 53);

// The transport tile header as the sender fills it and the codec copies it into every tile.
struct TileTemplate {
  uint8_t bytes[kTileHeaderBytes] = {};

  uint16_t u16(int off) const { return static_cast<uint16_t>(bytes[off] | bytes[off + 1] << 8); }
  void set_u16(int off, uint32_t v) {
    bytes[off] = static_cast<uint8_t>(v);
    bytes[off + 1] = static_cast<uint8_t>(v >> 8);
  }
  int32_t i32(int off) const {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | bytes[off + i];
    return static_cast<int32_t>(v);
  }
  void set_i32(int off, int32_t v) {
    for (int i = 0; i < 4; ++i) bytes[off + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
  }
};
static_assert(sizeof(TileTemplate) == kTileHeaderBytes);

// MCU geometry and component layout by sampling code (any code but 0 and 2 acts as 4:2:2).
constexpr int McuWidth(int sampling) { return sampling == JPEG_SAMPLING_444 ? 8 : 16; }
constexpr int McuHeight(int sampling) { return sampling == JPEG_SAMPLING_420 ? 16 : 8; }

struct TileComponentLayout {
  int h, v;            // sampling factors
  int tq, td, ta;      // table selectors
};
// Component i (0..3) of a tile: components 0 and 3 carry the MCU's full resolution and the
// luminance tables; 1 and 2 one block per MCU and the chrominance tables.
constexpr TileComponentLayout TileComponent(int sampling, int i) {
  const bool luma = i == 0 || i == 3;
  if (!luma) return {1, 1, 1, 1, 1};
  return {McuWidth(sampling) / 8, McuHeight(sampling) / 8, 0, 0, 0};
}

}  // namespace zyk::tiles
