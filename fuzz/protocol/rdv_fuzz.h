// Support for the rendezvous fuzz targets: every input is what one peer writes on one connection,
// fed to the real library code, and every input ends when its connection has ended, so each one
// finishes in bounded time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class Caller;

namespace rdv_fuzz {

// Once per process, before the first input: a network namespace of our own where the kernel
// allows it, so ports that inputs name (a data port to listen on or connect to) are ours alone;
// the sender's data-port servicers wait briefly instead of 60 s.
void prepare();

// How one input travels: the prefix, then (once gate() holds, at most 1 s) the input, then the
// ending. Without an ending the writing side is closed right after the input. With one, the code
// under test is meant to end the conversation itself when it reaches the ending, having acted on
// every message before it (the dispatcher stops reading once its connection has ended, so an
// early end would drop them); with await set, the writing side is closed once the answers
// contain await. Either way, after at most 2 s the writing side is closed.
struct Script {
  std::string prefix;
  std::function<bool()> gate;
  std::string ending;
  std::string await;
};

// Writes the script and the input to fd, then reads (and drops) everything the code under test
// answers until its end closes the connection.
class Feeder {
 public:
  Feeder(int fd, Script script, const uint8_t* data, size_t size);
  ~Feeder();  // joins; the code under test must have closed or be closing its end
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

 private:
  std::thread m_thread;
};

bool send_all(int fd, const std::string& bytes);
// Reads answers from fd into *answers until they contain text (true) or ms passed or the
// connection ended (false).
bool read_until(int fd, const std::string& text, int ms, std::string* answers);

// A connected pair of stream sockets: [0] for the code under test, [1] for the feeder.
bool socket_pair(int fds[2]);
// A loopback TCP connection over a listener on a free port: *near is the accepted end, *far the
// connecting one. False when it cannot be made.
bool tcp_pair(int* near, int* far);

// A Caller that connected itself to a loopback "coordinator" (role 2 sender or 3 viewer, conference
// "fuzzconf", key "fuzz-key"); *coordinator is the coordinator's end. Null on failure.
std::unique_ptr<Caller> connected_caller(int role, int* coordinator);

}  // namespace rdv_fuzz
