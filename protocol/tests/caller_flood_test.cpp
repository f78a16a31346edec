// What one flooding peer can make a Caller hold: the reader stops reading while its queue is full
// (the socket then pushes back on the peer, and nothing is lost), and the coordinator's side of a
// caller hangs up on one that sends far more messages than its pairings use.
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "protocol/messages.h"
#include "protocol/tests/caller_support.h"

namespace coord_test {
namespace {

using namespace std::string_literals;

// Writes the messages "m0", "m1", ... without blocking, many to a write, until the socket takes no
// more (at most `most` of them); the count of messages written whole.
int send_until_pushed_back(Peer& remote, int most) {
  std::string bytes;
  for (int i = 0; i < most; ++i) bytes += "m" + std::to_string(i) + std::string(1, '\0');
  constexpr size_t kChunk = 4096;
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t n = std::min(kChunk, bytes.size() - done);
    ssize_t w = ::send(remote.fd(), bytes.data() + done, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Full for now; the reader may still be draining it, so look again until it stays full.
      pollfd p{remote.fd(), POLLOUT, 0};
      if (poll(&p, 1, 200) <= 0) break;
      continue;
    }
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  return static_cast<int>(std::count(bytes.begin(), bytes.begin() + done, '\0'));
}

// Waits until the reader has filled the queue to its bound.
bool queue_filled(Caller& c) {
  const int deadline = now_ms() + kWaitMs;
  while (c.most_queued() < Caller::kQueueBound) {
    if (now_ms() > deadline) return false;
    usleep(1000);
  }
  return true;
}

TEST(CallerQueue, ReaderStopsAtItsBoundAndTheSocketPushesBackWithoutLoss) {
  AcceptedCaller a = accepted_caller();
  // Far more than the bound, and than the socket's buffers hold: the writer must be stopped.
  constexpr int kMost = 1000000;
  const int sent = send_until_pushed_back(a.remote, kMost);
  ASSERT_LT(sent, kMost) << "the socket never pushed back";
  ASSERT_GT(sent, static_cast<int>(Caller::kQueueBound) * 10);
  ASSERT_TRUE(queue_filled(*a.caller));
  EXPECT_EQ(a.caller->most_queued(), Caller::kQueueBound);

  // Taken one by one, every message arrives in order and the queue never held more.
  std::string message;
  for (int i = 0; i < sent; ++i) {
    ASSERT_EQ(a.caller->receive(message, 1000), 1);
    ASSERT_EQ(message, "m" + std::to_string(i));
  }
  EXPECT_EQ(a.caller->most_queued(), Caller::kQueueBound);
  a.remote.close();
  EXPECT_EQ(a.caller->receive(message, 1000), 1);
  EXPECT_EQ(message, "");  // the end marker
}

TEST(CallerQueue, DestroyingEndsAReaderThatWaitsForRoom) {
  AcceptedCaller a = accepted_caller();
  send_until_pushed_back(a.remote, 1000000);
  ASSERT_TRUE(queue_filled(*a.caller));
  auto destroyed = std::async(std::launch::async, [&] { a.caller.reset(); });
  ASSERT_EQ(destroyed.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_TRUE(a.remote.closed_within(kWaitMs));
}

TEST(FloodRule, UselessMessagesAreAllowedUpToABoundThatGrowsWithUse) {
  struct Row {
    uint64_t useless, acted;
    bool flooding;
  };
  const Row rows[] = {
      {0, 0, false},
      {Caller::kUselessAllowance, 0, false},
      {Caller::kUselessAllowance + 1, 0, true},
      {Caller::kUselessAllowance + Caller::kUselessPerActed * 10, 10, false},
      {Caller::kUselessAllowance + Caller::kUselessPerActed * 10 + 1, 10, true},
      {1000000, 1, true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Caller::flooding(r.useless, r.acted), r.flooding)
        << r.useless << " useless beside " << r.acted << " acted on";
  }
}

// The coordinator's side of a caller that joined as role, serving its messages on a thread.
struct ServedCaller {
  AcceptedCaller a = accepted_caller();
  std::future<int> pass;

  explicit ServedCaller(bool as_sender) {
    auto negotiated = std::async(std::launch::async,
                                 [this] { return a.caller->negotiate(1, kCoordinator, kAnyCaller); });
    EXPECT_TRUE(as_sender ? handshake_sender(a.remote, "flooded")
                          : handshake_viewer(a.remote, "flooded", "nick"));
    EXPECT_EQ(negotiated.get(), 1);
    pass = std::async(std::launch::async, [this] { return a.caller->process(); });
  }
};

struct Flood {
  const char* name;
  bool as_sender;
  std::string message;  // sent again and again, a NUL after each
};

std::ostream& operator<<(std::ostream& os, const Flood& f) { return os << f.name; }

class CoordinatorSideFlood : public ::testing::TestWithParam<Flood> {};

// Far past the allowance, however the messages are of no use: the caller is hung up on and its
// pass ends, so it holds no dispatcher and no queue.
TEST_P(CoordinatorSideFlood, IsHungUpOn) {
  const Flood& f = GetParam();
  ServedCaller s(f.as_sender);
  std::string bytes;
  for (uint64_t i = 0; i < 4 * Caller::kUselessAllowance; ++i) bytes += f.message + '\0';
  s.a.remote.send_raw(bytes);
  EXPECT_TRUE(s.a.remote.closed_within(kWaitMs));
  ASSERT_EQ(s.pass.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(s.pass.get(), 0);
}

const Flood kFloods[] = {
    {"approve_unnominated", true, "Approve 1234ABCD "},
    {"listening_unissued", true, "Listening 1234ABCD 7201"},
    {"port_in_use_unissued", true, "Port_In_Use 1234ABCD 7201"},
    {"sender_happy_unissued", true, "Sender Happy 1234ABCD 7201"},
    {"viewer_keyword_from_a_sender", true, "Connected 1234ABCD 7201"},
    {"no_keyword", true, "Hello 1234ABCD 7201"},
    {"empty", true, ""},
    {"connected_unissued", false, "Connected 1234ABCD 7201"},
    {"connect_from_a_viewer", false, "Connect 1234ABCD 7201"},
    {"sender_keyword_from_a_viewer", false, "Approve 1234ABCD "},
};

INSTANTIATE_TEST_SUITE_P(Table, CoordinatorSideFlood, ::testing::ValuesIn(kFloods),
                         [](const auto& info) { return std::string(info.param.name); });

// Up to the allowance a caller stays served: late answers of pairings that ended are no flood.
TEST(CoordinatorSideFlood, StraysWithinTheAllowanceAreDroppedOnly) {
  ServedCaller s(true);
  std::string bytes;
  for (uint64_t i = 0; i < Caller::kUselessAllowance; ++i) bytes += "Listening 1234ABCD 7201\0"s;
  s.a.remote.send_raw(bytes);
  // What must not happen, over a window the dispatcher needs a fraction of.
  constexpr int kNoHangUpWindowMs = 500;
  EXPECT_FALSE(s.a.remote.closed_within(kNoHangUpWindowMs));
  s.a.remote.close();
  EXPECT_EQ(s.pass.get(), 0);
}

}  // namespace
}  // namespace coord_test
