// The encoder's kernel set for one CPU path; the encoder takes the active one per stripe.
#pragma once

#include "tiles/primitives/cpu.h"
#include "tiles/primitives/enc_color.h"
#include "tiles/primitives/enc_huffman.h"
#include "tiles/primitives/fdct.h"

namespace zyk::tiles::prim {

struct EncKernels {
  ToYccFn to_ycc;
  FwdDctFn fdct;
  FwdDct2Fn fdct2;
  HuffBlockFn huff_block;
};

// The set of a path (the path must be supported by this CPU).
const EncKernels& EncKernelsFor(CpuPath path);
// The set of ActivePath().
const EncKernels& ActiveEncKernels();

}  // namespace zyk::tiles::prim
