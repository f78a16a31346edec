// A fake tile codec library: just enough to tell that the loader found it.
#include <cstdint>

#include "platform/export.h"

ZYK_API int CompressTilesPatch(const void*, int, int, int, void*, void*, int* codec_word,
                               const void*, void (*emit)(const void*, int32_t)) {
  static const unsigned char tile[3] = {0xE7, 1, 2};
  *codec_word = 1;
  emit(tile, 3);
  return 1;
}

ZYK_API int DecompressTilesPatch(const void*, int, int, int, int, int, int, void*) { return 7; }
