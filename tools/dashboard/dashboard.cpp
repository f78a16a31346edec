// zyk_dashboard: a minimal dashboard for an interceptor's link to connect to; sends commands.
//
//   zyk_dashboard <port> <command>...
//
// Listens on 127.0.0.1:<port> (0: any free port; the port is printed on the first line of the
// standard output either way), accepts one link (waiting at most 30 s), then sends each command
// in order and waits for the link to close (at most 30 s). A command is "<opcode>:<value>"
// (two bytes on the wire), "half:<opcode>:<value>" (the two bytes with a pause between them) or
// "sleep:<ms>", or "wait" (until a line arrives on the standard input). Exit status: 0 when every
// command was sent, 1 otherwise.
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

#include "platform/net.h"

namespace {

constexpr int kWaitMs = 30000;

namespace net = zyk::platform::net;

bool send_bytes(int fd, const unsigned char* bytes, size_t n) {
  return net::send_all(fd, bytes, n) == n;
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
  const bool help = argc >= 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0);
  if (argc < 2 || help) {
    fputs("usage: zyk_dashboard <port> <command>...\n", help ? stdout : stderr);
    return help ? 0 : 1;
  }
  const int listener = net::tcp_socket();
  const in_addr loopback{htonl(INADDR_LOOPBACK)};
  sockaddr_in addr{};
  if (listener < 0 || net::bind_port(listener, atoi(argv[1]), &loopback) != 0 ||
      net::listen_on(listener, 1) != 0 || !net::local_address(listener, &addr)) {
    perror("zyk_dashboard: listen");
    return 1;
  }
  printf("%d\n", ntohs(addr.sin_port));
  fflush(stdout);

  if (net::wait_ready(listener, POLLIN, net::deadline_after_ms(kWaitMs)) != 1) {
    fputs("zyk_dashboard: no link connected\n", stderr);
    return 1;
  }
  const int fd = net::accept_socket(listener);
  net::close_socket(listener);
  if (fd < 0) return 1;
  for (int i = 2; i < argc; ++i) {
    if (!run_command(fd, argv[i])) return 1;
  }
  // Until the link closes (an application that exits closes it).
  char byte;
  while (net::wait_ready(fd, POLLIN, net::deadline_after_ms(kWaitMs)) == 1 &&
         net::recv_some(fd, &byte, 1) > 0) {
  }
  net::close_socket(fd);
  return 0;
}
