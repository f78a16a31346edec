// Coordinator messages acted on by each role, after a handshake that succeeds. The first byte
// picks the role: the coordinator's servicer of a sender or of a viewer (the program's own
// serve_caller, conference "fuzzconf"), or a sender or a viewer that joined a coordinator. The
// rest is what the peer writes after its handshake.
//
// The dispatcher stops at the end of its connection even with messages still queued, so every
// input is followed by a message that ends the conversation in order, or, for the coordinator's
// servicer of a sender, which nothing but the connection's end finishes, by a request whose
// answer shows that everything before it was handled. There, two scripted viewers wait in the
// conference: the cookie placeholder VVVVVVVV in an input names the first, so inputs can walk
// real pairings; the second is the one the closing request names.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "coordinator/servicer.h"
#include "fuzz/protocol/rdv_fuzz.h"
#include "protocol/activelist.h"
#include "protocol/caller.h"
#include "protocol/globals.h"
#include "protocol/portmanager.h"
#include "tests/support/eventually.h"

namespace {

using namespace std::string_literals;

const std::string kSenderHello =
    "HBQ Caller is Sender\0HBQ Sender 1.2\0From Sender join fuzzconf\0"s;
const std::string kCoordinatorHello = "HBQ Coordinator 1.2\0"s;
const std::string kCookiePlaceholder = "VVVVVVVV";
constexpr int kNominateMs = 1000;
constexpr int kAdmitMs = 1000;  // the sender's admission, normally at once

std::string viewer_hello(const std::string& nick) {
  return "HBQ Caller is Remoteseat\0HBQ Remoteseat 1.2\0From Remoteseat name "s + nick +
         "\0From Remoteseat join fuzzconf\0"s;
}

bool in_conference() { return g_activelist.has("fuzzconf"); }

// A viewer in the conference "fuzzconf", served by the coordinator on a thread of its own; it
// leaves when destroyed.
class ScriptedViewer {
 public:
  explicit ScriptedViewer(const std::string& nick) {
    if (!rdv_fuzz::socket_pair(m_fds)) return;
    int near = m_fds[0];
    m_thread = std::thread([near] { serve_caller(new Caller(near)); });
    rdv_fuzz::send_all(m_fds[1], viewer_hello(nick));
  }
  ~ScriptedViewer() {
    if (m_fds[1] < 0) return;
    ::shutdown(m_fds[1], SHUT_WR);
    m_thread.join();
    ::close(m_fds[1]);
  }

 private:
  int m_fds[2] = {-1, -1};
  std::thread m_thread;
};

// The cookie the sender was nominated for nick, "" when no nomination came.
std::string nominated(int sender_fd, const std::string& nick, std::string* answers) {
  if (!rdv_fuzz::read_until(sender_fd, " " + nick + '\0', kNominateMs, answers)) return "";
  const size_t at = answers->rfind("Nominate ");
  return at == std::string::npos ? "" : answers->substr(at + 9, 8);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A sender is served only from a loopback address, hence TCP rather than a socket pair.
void coordinator_serves_sender(const uint8_t* data, size_t size) {
  int near = -1, far = -1;
  if (!rdv_fuzz::tcp_pair(&near, &far)) return;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::thread script([far, input]() mutable {
    std::string answers;
    rdv_fuzz::send_all(far, kSenderHello);
    zyk::test::eventually(in_conference, kAdmitMs, std::chrono::milliseconds(1));
    ScriptedViewer first("fuzz-v");
    const std::string v = nominated(far, "fuzz-v", &answers);
    ScriptedViewer second("fuzz-w");
    const std::string w = nominated(far, "fuzz-w", &answers);
    if (!v.empty() && !w.empty()) {
      replace_all(input, kCookiePlaceholder, v);
      rdv_fuzz::send_all(far, input);
      answers.clear();
      rdv_fuzz::send_all(far, "\0Approve "s + w + " \0"s);
      rdv_fuzz::read_until(far, "Listen " + w + " ", 2000, &answers);
    }
    ::shutdown(far, SHUT_WR);
    char sink[4096];
    while (::recv(far, sink, sizeof sink, 0) > 0) {
    }
  });
  serve_caller(new Caller(near));  // destroys the Caller, which closes near
  script.join();
  ::close(far);
}

void coordinator_serves_viewer(const uint8_t* data, size_t size) {
  int fds[2];
  if (!rdv_fuzz::socket_pair(fds)) return;
  {
    rdv_fuzz::Script script{viewer_hello("fuzz"), in_conference, "\0Failed 00000000 \0"s, ""};
    rdv_fuzz::Feeder feed(fds[1], std::move(script), data, size);
    serve_caller(new Caller(fds[0]));
  }
  ::close(fds[1]);
}

void caller_serves(int role, const uint8_t* data, size_t size) {
  int coordinator = -1;
  std::unique_ptr<Caller> caller = rdv_fuzz::connected_caller(role, &coordinator);
  if (!caller) return;
  {
    const std::string ending =
        role == kSender ? "\0RejectedSender 00000000 \0"s : "\0Adios 00000000 \0"s;
    rdv_fuzz::Feeder feed(coordinator, {kCoordinatorHello, nullptr, ending, ""}, data, size);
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
  // Ports of pairings an input abandons come back at once, so no input starves the next; a
  // flooding input is hung up on at once, not after a second unread.
  static const bool timing = [] {
    g_portmanager.set_timing({0, 0});
    Caller::Limits limits = Caller::limits();
    limits.flood_hang_up_ms = 0;
    Caller::set_limits(limits);
    return true;
  }();
  (void)timing;
  switch (data[0] % 4) {
    case 0:
      coordinator_serves_sender(data + 1, size - 1);
      break;
    case 1:
      coordinator_serves_viewer(data + 1, size - 1);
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
