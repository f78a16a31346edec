// Plain loops: the compiler vectorises them well enough, and they are off the hot path of the
// system's BGRA stripes (which the colour conversion reads directly).
#include "tiles/primitives/layout_copy.h"

namespace zyk::tiles::prim {

void CopyC3AC4(const uint8_t* src, uint8_t* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i, src += 3, dst += 4) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
  }
}

void CopyAC4C3(const uint8_t* src, uint8_t* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i, src += 4, dst += 3) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
  }
}

void CopyAC4C3Swap(const uint8_t* src, uint8_t* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i, src += 4, dst += 3) {
    dst[0] = src[2];
    dst[1] = src[1];
    dst[2] = src[0];
  }
}

void ExpandC3C4(const uint8_t* src, uint8_t* dst, int32_t n, int32_t total) {
  for (int32_t i = 0; i < total; ++i, dst += 4) {
    const uint8_t* p = src + 3 * (i < n ? i : n - 1);
    dst[0] = p[0];
    dst[1] = p[1];
    dst[2] = p[2];
    dst[3] = 0;
  }
}

}  // namespace zyk::tiles::prim
