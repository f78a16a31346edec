// What a tile (or a run-length stripe) may claim before anything is allocated or decoded for it: its size must fit its
// window's geometry and what its own bytes can code, so the work a packet costs the shared
// painter is bounded by the packet.
#pragma once

#include <cstdint>

#include "receiver/engine/window.h"

// Every 8x8 block of a baseline scan costs at least two bits (a DC code and an end-of-block
// code), so n coded bytes hold at most 4n blocks, and so at most 4n MCUs.
inline constexpr int64_t kBlocksPerCodedByte = 4;

struct tile_claim {
  int32_t x = 0, w = 0, h = 0;  // the tile's column and size as its packet gives them
  int32_t mcus = 0;             // MCUs of a UDP tile; -1 for a tile that came over TCP (decoded whole)
  int32_t length = 0;           // coded bytes
  int32_t coded_w = 0, coded_h = 0;  // the jpeglet's own size (tile frame segment); 0: none
  tile_geometry geometry;       // UDP tiles: the geometry of their frame
};

// Pixels of the buffer the tile decodes into, or -1 when the claims are impossible.
int64_t tile_decode_pixels(const tile_claim& c);

// Whether a run-length stripe of `length` bytes can hold width x height pixels (a stripe of the
// patch codec is left to that codec, which clears nothing before it decodes).
bool run_length_claim_ok(int32_t width, int32_t height, int32_t length);

// The width and height a jpeglet's tile frame segment (FF DE, quality, height, width, all
// big-endian) gives; false when it has none.
bool jpeglet_size(const void* jpeglet, int32_t length, int32_t* width, int32_t* height);
