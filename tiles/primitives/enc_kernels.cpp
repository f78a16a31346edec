/*
 * Maps each CPU path to its encoder kernel set, held in a static table indexed by the path's
 * numeric value.
 */
#include "tiles/primitives/enc_kernels.h"

namespace zyk::tiles::prim {

const EncKernels& EncKernelsFor(CpuPath path) {
  // The AVX2 row reuses the SSE2 one-block DCT.
  static const EncKernels kSets[kCpuPathCount] = {
      {ToYccScalar, FwdDctScalar, FwdDct2Scalar, HuffBlockScalar},
      {ToYccSse2, FwdDctSse2, FwdDct2Sse2, HuffBlockSse2},
      {ToYccAvx2, FwdDctSse2, FwdDct2Avx2, HuffBlockAvx2},
  };
  return kSets[static_cast<int>(path)];
}

const EncKernels& ActiveEncKernels() { return EncKernelsFor(ActivePath()); }

}  // namespace zyk::tiles::prim
