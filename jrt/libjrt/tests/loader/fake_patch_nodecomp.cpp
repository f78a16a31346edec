// A patch codec library that lacks its decoder.
#include "platform/export.h"

ZYK_API int CompressPatch() { return 0; }
