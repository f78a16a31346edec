// libFuzzer entry: the bytes are everything a receiver writes on its link to the sender. The
// sender's side of one link (configuration exchange, handshake, acknowledgement reader, sender
// loop) runs on a socket pair whose receiver end has written the bytes and closed its writing
// half, so every read of the sender ends at the data's end and bridge() returns.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "jrt/libjrt/rle.h"
#include "jrt/libjrt/sender/frame_sender.h"
#include "platform/net.h"

namespace {

// The receiver end writes everything before the sender reads: within a socket pair's buffer.
constexpr size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static live_settings live;
  sender_options options;
  options.admission_pause_ms = 0;
  options.compress = rle_compress;
  // Nothing here waits on a silent peer (the data ends in end of stream); short limits all the
  // same, so a fault that waits shows as a slow input, not a hang.
  options.limits.setup_ms = 2000;
  options.limits.stall_ms = 2000;
  frame_sender sender(options, live);

  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  size = std::min(size, kMaxInput);
  zyk::platform::net::send_all(ends[1], data, size);
  shutdown(ends[1], SHUT_WR);
  sender.bridge(ends[0]);
  sender.admit_receivers();  // drops the retired link
  close(ends[0]);
  close(ends[1]);
  return 0;
}
