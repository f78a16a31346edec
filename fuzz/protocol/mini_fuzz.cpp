// A client's bytes on a socket the mini coordinator accepted: its identity, the conference ID,
// then the key check. The real mini coordinator listens (in the fuzz process's own network where
// possible); each input is one connection, over once the mini coordinator has closed it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/protocol/rdv_fuzz.h"
#include "protocol/mini_coordinator.h"

namespace {

int mini_port() {
  static const int port = [] {
    rdv_fuzz::prepare();
    return run_mini_coordinator("SingleSignOnfuzzconf:fuzz-key");
  }();
  return port;
}

int connect_to_mini(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int port = mini_port();
  if (!port) return 0;  // every port of its range is taken on this machine
  const int fd = connect_to_mini(port);
  if (fd < 0) return 0;
  { rdv_fuzz::Feeder feed(fd, {}, data, size); }
  ::close(fd);
  return 0;
}
