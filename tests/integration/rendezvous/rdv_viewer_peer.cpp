// A viewer that stops at one stage of a pairing and waits there to be killed:
//   rdv_viewer_peer <conference> <key> <stage>
// Stages: waiting (handshake done, never nominated), told_port (got "Connect ", never connects),
// data_connected (connected and reported "Connected "), key_started (sent its nonce only),
// in_session (key checked, inside its JoinCallback). Prints "STAGE <stage>" when it is there.
// The coordinator port comes from HBQ_COORDINATOR_PORT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/viewer/joinwire.h"

namespace {

void reached(const char* stage) {
  printf("STAGE %s\n", stage);
  fflush(stdout);
  for (;;) pause();
}

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) exit(2);
  return fd;
}

bool send_string(int fd, const std::string& s) {
  return send(fd, s.c_str(), s.size() + 1, MSG_NOSIGNAL) == static_cast<ssize_t>(s.size() + 1);
}

std::string read_string(int fd) {
  std::string s;
  char c;
  while (recv(fd, &c, 1, 0) == 1) {
    if (c == '\0') return s;
    s += c;
  }
  exit(3);
}

int in_session(void*, int) {
  reached("in_session");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 1;
  const std::string conf = argv[1], key = argv[2], stage = argv[3];
  if (stage == "in_session") {
    joinwire("127.0.0.1", "peer", conf.c_str(), key.c_str(), 0, &in_session, nullptr);
    return 4;
  }
  const int coord = atoi(getenv("HBQ_COORDINATOR_PORT") ? getenv("HBQ_COORDINATOR_PORT") : "0");
  int fd = connect_loopback(coord);
  read_string(fd);
  send_string(fd, "HBQ Caller is Remoteseat");
  send_string(fd, "HBQ Remoteseat 1.2");
  send_string(fd, "From Remoteseat name peer");
  send_string(fd, "From Remoteseat join " + conf);
  if (stage == "waiting") reached("waiting");
  unsigned cookie = 0;
  int port = 0;
  while (sscanf(read_string(fd).c_str(), "Connect %8X %d", &cookie, &port) != 2) {
  }
  if (stage == "told_port") reached("told_port");
  int data = connect_loopback(port);
  char reply[64];
  snprintf(reply, sizeof reply, "Connected %08X %d", cookie, port);
  send_string(fd, reply);
  if (stage == "data_connected") reached("data_connected");
  unsigned char nonce[16] = {1, 2, 3};
  send(data, nonce, sizeof nonce, MSG_NOSIGNAL);
  if (stage == "key_started") reached("key_started");
  return 5;
}
