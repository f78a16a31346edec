/*
 * Fills the buffer from getrandom in a loop, asking only for the bytes still missing after each
 * short read; n of zero returns true at once.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace zyk::platform {

bool random_bytes(void* out, size_t n) {
  unsigned char* bytes = static_cast<unsigned char*>(out);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(bytes + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

}  // namespace zyk::platform
