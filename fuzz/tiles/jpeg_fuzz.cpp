// libFuzzer target: whole JPEG streams through the decoder's generic path.
#include "fuzz/tiles/tiles_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzJpegDecode(data, size);
  return 0;
}
