// Helpers of the relay's integration tests: loopback sockets on ports found free at run time.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "tools/linkemu/linkemu.h"

namespace zyk::linkemu::test {

in_addr loopback(int last_byte);  // 127.0.0.<last_byte>
// The relay in front of the far side: listen 127.0.0.2, forward 127.0.0.1.
Options relay_options();
// A listening TCP socket on addr with a port the kernel chose; *port receives it.
int tcp_listener(in_addr addr, int* port);
// A blocking TCP connection to addr:port, -1 on failure.
int tcp_connect(in_addr addr, int port);
// A UDP socket bound to addr:port (port 0: the kernel chooses; *bound receives it).
int udp_bound(in_addr addr, int port, int* bound);
// A UDP socket connected to addr:port.
int udp_connected(in_addr addr, int port);
// Polls cond every millisecond until it holds; false after a generous deadline (a hang, not a
// timing figure).
bool wait_until(const std::function<bool()>& cond, int64_t limit_ms = 60000);
std::vector<uint8_t> pattern(size_t length, uint32_t seed);
// Reads until length bytes arrived or the stream ended; what arrived.
std::vector<uint8_t> read_bytes(int fd, size_t length);
double seconds_since(int64_t start_ns);

}  // namespace zyk::linkemu::test
