// Per-thread codec instances: every thread that uses the codec gets its own encoder and
// decoder on first use, kept until the process ends, so encoding and decoding need no locks.
#pragma once

#include "tiles/library/decoder.h"
#include "tiles/library/encoder.h"

namespace zyk::tiles {

struct ThreadCodecs {
  CJPEGEncoder* encoder;
  CJPEGDecoder* decoder;
};

// The calling thread's pair, created on its first call; null when it cannot be allocated.
ThreadCodecs* GetThreadCodecs();

}  // namespace zyk::tiles
