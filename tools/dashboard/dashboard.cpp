// zyk_dashboard: a minimal dashboard for an interceptor's link to connect to; sends commands.
//
//   zyk_dashboard <port> <command>...
//
// Listens on 127.0.0.1:<port> (0: any free port; the port is printed on the first line of the
// standard output either way), accepts one link (waiting at most 30 s), then sends each command
// in order and waits for the link to close (at most 30 s). A command is "<opcode>:<value>"
// (two bytes on the wire), "half:<opcode>:<value>" (the two bytes with a pause between them) or
// "sleep:<ms>", or "wait" (until a line arrives on the standard input). Exit status: 0 when every command was sent, 1 otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr int kWaitMs = 30000;

bool send_bytes(int fd, const unsigned char* bytes, size_t n) {
  return send(fd, bytes, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

void pause_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool run_command(int fd, const std::string& command) {
  unsigned op = 0, value = 0;
  long ms = 0;
  if (command == "wait") {
    char line[64];
    return fgets(line, sizeof line, stdin) != nullptr;
  }
  if (sscanf(command.c_str(), "sleep:%ld", &ms) == 1) {
    pause_ms(ms);
    return true;
  }
  if (sscanf(command.c_str(), "half:%u:%u", &op, &value) == 2) {
    const unsigned char first = static_cast<unsigned char>(op);
    const unsigned char second = static_cast<unsigned char>(value);
    if (!send_bytes(fd, &first, 1)) return false;
    pause_ms(300);
    return send_bytes(fd, &second, 1);
  }
  if (sscanf(command.c_str(), "%u:%u", &op, &value) == 2 && op < 256 && value < 256) {
    const unsigned char cmd[2] = {static_cast<unsigned char>(op), static_cast<unsigned char>(value)};
    return send_bytes(fd, cmd, 2);
  }
  fprintf(stderr, "zyk_dashboard: bad command %s\n", command.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: zyk_dashboard <port> <command>...\n", stderr);
    return 1;
  }
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len)) {
    perror("zyk_dashboard: listen");
    return 1;
  }
  printf("%d\n", ntohs(addr.sin_port));
  fflush(stdout);

  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, kWaitMs) != 1) {
    fputs("zyk_dashboard: no link connected\n", stderr);
    return 1;
  }
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  if (fd < 0) return 1;
  for (int i = 2; i < argc; ++i) {
    if (!run_command(fd, argv[i])) return 1;
  }
  // Until the link closes (an application that exits closes it).
  p = pollfd{fd, POLLIN, 0};
  char byte;
  while (poll(&p, 1, kWaitMs) == 1 && recv(fd, &byte, 1, 0) > 0) {
  }
  close(fd);
  return 0;
}
