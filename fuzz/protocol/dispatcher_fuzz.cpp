// Coordinator messages acted on by each role, after a handshake that succeeds. The first byte
// picks the role: the coordinator's servicer of a sender or of a viewer (the program's own
// serve_caller, conference "fuzzconf"), or a sender or a viewer that joined a coordinator. The
// rest is what the peer writes after its handshake.
#include <unistd.h>

#include <string>

#include "coordinator/servicer.h"
#include "fuzz/protocol/rdv_fuzz.h"
#include "protocol/caller.h"

namespace {

// The handshakes written ahead of the input, with their NULs.
const std::string kSenderHello("HBQ Caller is Sender\0HBQ Sender 1.2\0From Sender join fuzzconf\0",
                               62);
const std::string kViewerHello(
    "HBQ Caller is Remoteseat\0HBQ Remoteseat 1.2\0From Remoteseat name fuzz\0"
    "From Remoteseat join fuzzconf\0",
    100);
const std::string kCoordinatorHello("HBQ Coordinator 1.2\0", 20);

// A sender is served only from a loopback address, hence TCP rather than a socket pair.
void coordinator_serves(const std::string& hello, const uint8_t* data, size_t size) {
  int near = -1, far = -1;
  if (!rdv_fuzz::tcp_pair(&near, &far)) return;
  {
    rdv_fuzz::Feeder feed(far, hello, data, size);
    serve_caller(new Caller(near));  // destroys the Caller, which closes near
  }
  ::close(far);
}

void caller_serves(int role, const uint8_t* data, size_t size) {
  int coordinator = -1;
  std::unique_ptr<Caller> caller = rdv_fuzz::connected_caller(role, &coordinator);
  if (!caller) return;
  {
    rdv_fuzz::Feeder feed(coordinator, kCoordinatorHello, data, size);
    caller->startreadthread();
    if (caller->negotiate(1, role, kCoordinator)) caller->process();
    caller.reset();
  }
  ::close(coordinator);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  rdv_fuzz::prepare();
  switch (data[0] % 4) {
    case 0:
      coordinator_serves(kSenderHello, data + 1, size - 1);
      break;
    case 1:
      coordinator_serves(kViewerHello, data + 1, size - 1);
      break;
    case 2:
      caller_serves(kSender, data + 1, size - 1);
      break;
    default:
      caller_serves(kRemoteseat, data + 1, size - 1);
      break;
  }
  return 0;
}
