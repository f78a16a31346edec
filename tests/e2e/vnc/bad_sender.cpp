// bad_sender: joins the coordinator as the sender of a conference, and to every viewer paired with
// it sends a configuration header that no receiver accepts (a wrong magic number), then waits
// until the viewer hangs up. The viewer's session set-up fails; the e2e checks see how it ends.
//
//   bad_sender CONFERENCE_ID      (the key is HBQ_CONFERENCE_KEY; runs until it is ended)
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jrt/libjrt/wire.h"
#include "protocol/bridge.h"
#include "protocol/sender_entry.h"

namespace {

int serve_bad_header(int sock) {
  std::vector<unsigned char> header(jrt_cfg_hdr::wire_size, 0x5a);
  if (send(sock, header.data(), header.size(), MSG_NOSIGNAL) == ssize_t(header.size())) {
    std::puts("bad_sender: bad header sent");
    std::fflush(stdout);
  }
  char byte;
  while (recv(sock, &byte, 1, 0) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: bad_sender CONFERENCE_ID\n", stderr);
    return 2;
  }
  set_bridge_callback(serve_bad_header);
  const char* key = std::getenv("HBQ_CONFERENCE_KEY");
  SenderArgs args{argv[1], key ? key : ""};
  sender(&args);
  return 0;
}
