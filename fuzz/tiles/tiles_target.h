// Fuzz entries of the tile decoder: one for jpeglets as the receiver hands them over, one for
// whole JPEG streams through the generic path. Shared by the libFuzzer targets and the seed
// replay test.
#pragma once

#include <cstddef>
#include <cstdint>

// Input: mcus (u16 LE), x offset (u16), row width (u16), destination bytes per pixel (u8, 3 or
// 4 by its low bit), one spare byte, then the jpeglet. Returns the decode status.
int FuzzTileDecode(const uint8_t* data, size_t size);

// Input: a JPEG stream, decoded whole at 3 and at 4 bytes per pixel. Returns the status of
// the four-byte decode.
int FuzzJpegDecode(const uint8_t* data, size_t size);

// Number of the prefix bytes of FuzzTileDecode's input.
constexpr size_t kTileFuzzPrefix = 8;
