// The tile stream: one express packet per tile, the 32-byte packet head followed by the
// jpeglet (a baseline JPEG scan reduced to what one tile needs) and EOI.
//
//   0   32      express packet head, TileHeader (tile_header.h)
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

#include "tiles/library/jpeg_types.h"
#include "tiles/library/tile_header.h"

namespace zyk::tiles {

constexpr int kTileHeaderBytes = TileHeader::wire_size;
constexpr int kTileFrameMarker = 0xFFDE;
constexpr int kSosMarker = 0xFFDA;
constexpr int kEoiMarker = 0xFFD9;

// 1250: a tile closes after the MCU that takes its written bytes past this.
constexpr int kTileCloseBytes = 1250;
// 1472: largest UDP payload without IP fragmentation on a 1500-byte MTU; no tile is larger.
constexpr int kTileMaxBytes = 1472;

// Packet head plus tile frame segment for Nf components (at most 53 bytes for Nf = 4).
constexpr int TileFrameBytes(int nf) { return kTileHeaderBytes + 2 + 6 + 1 + 3 * nf; }
// SOS segment including its marker.
constexpr int ScanHeaderBytes(int nf) { return 2 + 2 + 1 + 2 * nf + 3; }
// Bytes in front of the entropy-coded data: 64 for Nf = 3.
constexpr int TileDataOffset(int nf) { return TileFrameBytes(nf) + ScanHeaderBytes(nf); }
static_assert(TileDataOffset(3) == 64);
static_assert(TileFrameBytes(4) == 53);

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
