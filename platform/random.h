// Random bytes from the kernel's CSPRNG.
#pragma once

#include <cstddef>

namespace zyk::platform {

// Fills n bytes from getrandom (retrying short reads and EINTR). False when the kernel refuses.
bool random_bytes(void* out, size_t n);

}  // namespace zyk::platform
