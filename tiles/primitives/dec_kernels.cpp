/*
 * Picks a fixed row of decoder kernel pointers by CPU path, indexed directly by the path's value.
 */
#include "tiles/primitives/dec_kernels.h"

namespace zyk::tiles::prim {

namespace {
// Row order must follow CpuPath's values; the AVX2 row reuses the SSE2 single-block IDCT.
constexpr DecKernels kSets[kCpuPathCount] = {
    {InvDct8x8Scalar, InvDct8x8x2Scalar, UpH2Scalar, UpH2V2Scalar, YccToPixelsScalar},
    {InvDct8x8Sse2, InvDct8x8x2Sse2, UpH2Sse2, UpH2V2Sse2, YccToPixelsSse2},
    {InvDct8x8Sse2, InvDct8x8x2Avx2, UpH2Avx2, UpH2V2Avx2, YccToPixelsAvx2},
};
}  // namespace

const DecKernels& DecKernelsFor(CpuPath path) { return kSets[static_cast<int>(path)]; }

const DecKernels& ActiveDecKernels() { return DecKernelsFor(ActivePath()); }

}  // namespace zyk::tiles::prim
