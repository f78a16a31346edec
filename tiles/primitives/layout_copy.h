// Pixel layout copies between 3- and 4-byte pixels.
#pragma once

#include <cstdint>

namespace zyk::tiles::prim {

// n 3-byte pixels to 4-byte pixels; the fourth byte of each destination pixel is kept.
void CopyC3AC4(const uint8_t* src, uint8_t* dst, int64_t n);
// n 4-byte pixels to 3-byte pixels, dropping the fourth byte.
void CopyAC4C3(const uint8_t* src, uint8_t* dst, int64_t n);
// n 4-byte pixels to 3-byte pixels with bytes 2, 1, 0 (BGRA to RGB).
void CopyAC4C3Swap(const uint8_t* src, uint8_t* dst, int64_t n);
// n 3-byte pixels to 4-byte pixels (fourth byte 0), the last pixel repeated up to total.
void ExpandC3C4(const uint8_t* src, uint8_t* dst, int32_t n, int32_t total);

}  // namespace zyk::tiles::prim
