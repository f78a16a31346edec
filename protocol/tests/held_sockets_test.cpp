// Sockets held until their time: bounded per origin and in all by the shared rule, let go at
// their time by the holder's thread.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "platform/net.h"
#include "protocol/held_sockets.h"

namespace {

namespace net = zyk::platform::net;

// One held socket's far end, to see from outside whether it was let go.
struct Peer {
  int far = -1;
  ~Peer() {
    if (far >= 0) close(far);
  }
};

// Whether the holder let the socket go (its far end reads its end), waiting up to ms for it.
bool let_go(const Peer& p, int ms = 0) {
  pollfd w{p.far, POLLIN, 0};
  if (poll(&w, 1, ms) <= 0) return false;
  char c;
  return recv(p.far, &c, 1, MSG_DONTWAIT) == 0;
}

class Holder : public ::testing::Test {
 protected:
  // Four in all, two per origin. Never destroyed: its thread, like the application's holders',
  // lasts as long as the process.
  zyk::rdv::Held_sockets& held = *new zyk::rdv::Held_sockets(4, 2);
  std::vector<std::unique_ptr<Peer>> peers;

  // Holds a fresh socket of origin until until_ns; its far end is peers.back().
  void hold(uint64_t origin, int64_t until_ns = net::deadline_after_ms(600000)) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    peers.push_back(std::make_unique<Peer>());
    peers.back()->far = pair[1];
    held.hold(std::make_unique<Connection>(pair[0]), origin, until_ns, false);
  }
  std::vector<bool> gone() {
    std::vector<bool> out;
    for (const auto& p : peers) out.push_back(let_go(*p));
    return out;
  }
};

// Making room happens as the newcomer is held, so what made way has already seen its end.
TEST_F(Holder, MakesRoomByOriginThenAge) {
  hold(1);
  hold(1);
  hold(2);
  hold(3);
  EXPECT_EQ(gone(), (std::vector<bool>{false, false, false, false}));
  hold(4);  // full: the origin holding most, its oldest
  EXPECT_EQ(gone(), (std::vector<bool>{true, false, false, false, false}));
  hold(2);  // full, every origin at one but its own with it: its own oldest
  EXPECT_EQ(gone(), (std::vector<bool>{true, false, true, false, false, false}));
  hold(2);  // past its origin's cap: its own oldest
  EXPECT_EQ(gone(), (std::vector<bool>{true, false, true, false, false, true, false}));
  EXPECT_EQ(held.held(), 4u);
}

TEST_F(Holder, LetsGoAtItsTime) {
  hold(1);
  hold(2, net::deadline_after_ms(0));
  EXPECT_TRUE(let_go(*peers[1], 30000));
  EXPECT_FALSE(let_go(*peers[0]));
}

}  // namespace
