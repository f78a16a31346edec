// Support for the rendezvous fuzz targets: every input is what one peer writes on one connection,
// fed to the real library code, and every input ends when its connection has ended, so each one
// finishes in bounded time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

class Caller;

namespace rdv_fuzz {

// Once per process, before the first input: a network namespace of our own where the kernel
// allows it, so ports that inputs name (a data port to listen on or connect to) are ours alone;
// the sender's data-port servicers wait briefly instead of 60 s.
void prepare();

// Writes the prefix and then the input to fd, ends the writing side, then reads (and drops)
// everything the code under test answers until its end closes the connection.
class Feeder {
 public:
  Feeder(int fd, std::string prefix, const uint8_t* data, size_t size);
  ~Feeder();  // joins; the code under test must have closed or be closing its end
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

 private:
  std::thread m_thread;
};

// A connected pair of stream sockets: [0] for the code under test, [1] for the feeder.
bool socket_pair(int fds[2]);
// A loopback TCP connection over a listener on a free port: *near is the accepted end, *far the
// connecting one. False when it cannot be made.
bool tcp_pair(int* near, int* far);

// A Caller that connected itself to a loopback "coordinator" (role 2 sender or 3 viewer, conference
// "fuzzconf", key "fuzz-key"); *coordinator is the coordinator's end. Null on failure.
std::unique_ptr<Caller> connected_caller(int role, int* coordinator);

}  // namespace rdv_fuzz
