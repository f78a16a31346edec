// The decoder's kernel set for one CPU path; the decoder takes the active one per tile.
#pragma once

#include "tiles/primitives/cpu.h"
#include "tiles/primitives/dec_color.h"
#include "tiles/primitives/inv_dct.h"

namespace zyk::tiles::prim {

struct DecKernels {
  InvDctFn idct;
  InvDct2Fn idct2;
  UpH2Fn up_h2;
  UpH2V2Fn up_h2v2;
  YccToPixelsFn ycc;
};

// The set of a path (the path must be supported by this CPU).
const DecKernels& DecKernelsFor(CpuPath path);
// The set of ActivePath().
const DecKernels& ActiveDecKernels();

}  // namespace zyk::tiles::prim
