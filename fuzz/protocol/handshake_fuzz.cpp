// The scripted handshake on peer bytes. The first byte picks the side that runs it: the
// coordinator hearing a caller, or a sender or a viewer hearing a coordinator. Whatever arrives,
// the handshake ends (once the bytes have) and leaves a role the coordinator knows.
#include <unistd.h>

#include <cstdlib>

#include "fuzz/protocol/rdv_fuzz.h"
#include "protocol/caller.h"

namespace {

void coordinator_side(const uint8_t* data, size_t size) {
  int fds[2];
  if (!rdv_fuzz::socket_pair(fds)) return;
  {
    rdv_fuzz::Feeder feed(fds[1], {}, data, size);
    Caller caller(fds[0]);
    caller.startreadthread();
    caller.negotiate(1, kCoordinator, kAnyCaller);
    const int role = caller.role();
    if (role != 0 && role != kSender && role != kRemoteseat) abort();
    (void)caller.conf_id();
    (void)caller.nickname();
  }
  ::close(fds[1]);
}

void caller_side(int role, const uint8_t* data, size_t size) {
  int coordinator = -1;
  std::unique_ptr<Caller> caller = rdv_fuzz::connected_caller(role, &coordinator);
  if (!caller) return;
  {
    rdv_fuzz::Feeder feed(coordinator, {}, data, size);
    caller->startreadthread();
    caller->negotiate(1, role, kCoordinator);
    if (caller->role() != role) abort();
    caller.reset();
  }
  ::close(coordinator);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  rdv_fuzz::prepare();
  switch (data[0] % 3) {
    case 0:
      coordinator_side(data + 1, size - 1);
      break;
    case 1:
      caller_side(kSender, data + 1, size - 1);
      break;
    default:
      caller_side(kRemoteseat, data + 1, size - 1);
      break;
  }
  return 0;
}
