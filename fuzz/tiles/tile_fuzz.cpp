// libFuzzer target: jpeglets as the receiver decodes them.
#include "fuzz/tiles/tiles_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzTileDecode(data, size);
  return 0;
}
