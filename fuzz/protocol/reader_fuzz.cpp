// The coordinator's reading of one caller's bytes: its reader thread cuts them at NULs into the
// message queue and receive() hands them out, the end marker last. No message may hold a NUL or
// outgrow the reader's buffer.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz/protocol/rdv_fuzz.h"
#include "protocol/caller.h"

namespace {

// 999 bytes of buffer: 998 of data and the NUL.
constexpr size_t kLongestMessage = 998;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rdv_fuzz::prepare();
  int fds[2];
  if (!rdv_fuzz::socket_pair(fds)) return 0;
  {
    rdv_fuzz::Feeder feed(fds[1], {}, data, size);
    Caller caller(fds[0]);  // owns fds[0] from here on
    caller.startreadthread();
    std::string message;
    while (caller.receive(message, 500)) {
      if (message.find('\0') != std::string::npos || message.size() > kLongestMessage) abort();
    }
  }
  ::close(fds[1]);
  return 0;
}
