// The Caller endpoint: how the reader cuts the byte stream into messages, the end of a
// connection as receive() sees it, and destruction with a reader blocked in its read.
#include <future>
#include <string>
#include <vector>

#include "common/tests/log_capture.h"
#include "protocol/messages.h"
#include "protocol/tests/caller_support.h"
#include "tests/support/eventually.h"

namespace coord_test {
namespace {

using namespace std::string_literals;

struct Framing {
  const char* name;
  std::vector<std::string> chunks;  // each written on its own, with a pause between
  std::vector<std::string> queued;
};

std::ostream& operator<<(std::ostream& os, const Framing& f) { return os << f.name; }

class ReaderFraming : public ::testing::TestWithParam<Framing> {};

TEST_P(ReaderFraming, QueuesWholeMessagesInOrder) {
  AcceptedCaller a = accepted_caller();
  for (const std::string& chunk : GetParam().chunks) {
    a.remote.send_raw(chunk);
    usleep(20000);
  }
  a.remote.close();
  std::vector<std::string> got;
  std::string message;
  // Each receive waits for the reader, which may be slow on a loaded machine; past the end
  // marker the closing caller answers at once.
  while (a.caller->receive(message, kWaitMs)) got.push_back(message);
  std::vector<std::string> expected = GetParam().queued;
  expected.push_back("");  // the end marker of the connection
  EXPECT_EQ(got, expected);
}

const Framing kFramings[] = {
    {"two in one read", {"A\0B\0"s}, {"A", "B"}},
    {"split keyword", {"Lis", "ten 00000001 7201\0"s}, {"Listen 00000001 7201"}},
    {"fragment held", {"A\0Bc"s, "d\0"s}, {"A", "Bcd"}},
    {"fragment without end is lost with the connection", {"A\0Bc"s}, {"A"}},
    {"longest message that fits", {std::string(997, 'x') + '\0'}, {std::string(997, 'x')}},
    {"over-long dropped up to its end", {std::string(998, 'x'), "yy\0A\0"s}, {"A"}},
    {"far over-long in one write", {std::string(5000, 'x') + "\0B\0"s}, {"B"}},
    {"empty messages", {"\0\0C\0"s}, {"", "", "C"}},
};

INSTANTIATE_TEST_SUITE_P(Table, ReaderFraming, ::testing::ValuesIn(kFramings),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// A caller's over-long messages cost one warning at most, and a crowd of such callers one a
// second: connections come until the limiter lets a line through.
TEST(Caller, OverLongMessagesWarnAtMostOncePerConnectionAndOnceASecond) {
  zyk::test::log_capture capture;
  const bool warned = zyk::test::eventually(
      [&] {
        AcceptedCaller a = accepted_caller();
        a.remote.send_raw(std::string(3000, 'x') + "\0A\0"s + std::string(3000, 'y') + "\0B\0"s);
        a.remote.close();
        std::vector<std::string> got;
        std::string message;
        while (a.caller->receive(message, kWaitMs)) got.push_back(message);
        EXPECT_EQ(got, (std::vector<std::string>{"A", "B", ""}));
        return capture.count("dropping an over-long coordinator message") > 0;
      },
      kWaitMs, std::chrono::milliseconds(50));
  ASSERT_TRUE(warned) << capture.text();
  EXPECT_EQ(capture.count("dropping an over-long coordinator message"), 1) << capture.text();
  for (const auto& line : capture.lines()) {
    if (line.text.find("over-long") == std::string::npos) continue;
    EXPECT_EQ(line.text.rfind("WARNING: ", 0), 0u) << line.text;
    EXPECT_NE(line.text.find("protocol/caller.cpp:"), std::string::npos) << line.text;
  }
}

TEST(Caller, PeerClosingWakesAWaitingReceiveWithTheEndMarker) {
  AcceptedCaller a = accepted_caller();
  auto waiting = std::async(std::launch::async, [&] {
    std::string message = "unchanged";
    int result = a.caller->receive(message, 1000000);
    return std::make_pair(result, message);
  });
  usleep(50000);
  a.remote.close();
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::make_pair(1, std::string()));
  EXPECT_TRUE(a.caller->closing());
  // Past the end marker a receive answers at once, never after its own limit (1000 s).
  auto after_end = std::async(std::launch::async, [&] {
    std::string message;
    return a.caller->receive(message, 1000000);
  });
  ASSERT_EQ(after_end.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(after_end.get(), 0);
}

TEST(Caller, DestroyingEndsABlockedReaderAndClosesTheConnection) {
  AcceptedCaller a = accepted_caller();
  auto destroyed = std::async(std::launch::async, [&] { a.caller.reset(); });
  ASSERT_EQ(destroyed.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_TRUE(a.remote.closed_within(kWaitMs));
}

TEST(Caller, SendWritesTheMessageAndItsNul) {
  AcceptedCaller a = accepted_caller();
  EXPECT_EQ(a.caller->send("Adios 00000001 "), 16);
  EXPECT_EQ(a.remote.next(), "Adios 00000001 ");
}

// The coordinator reads a socket's origin once, for its admission, and hands it on: the Caller
// counts under that origin, not under one it reads again; on its own it reads the socket's.
TEST(Caller, ReportsTheOriginItWasHandedElseTheSocketsOwn) {
  int port = 0;
  const int listener = listen_any(&port);
  ASSERT_GE(listener, 0);
  Peer near = Peer::connect_to(port);
  const Peer_origin handed{0x0a000105, -1};  // 10.0.1.5
  Caller given(accept(listener, nullptr, nullptr), handed);
  EXPECT_EQ(given.peer_origin().address, handed.address);
  EXPECT_EQ(given.peer_origin().local_user, handed.local_user);

  Peer other = Peer::connect_to(port);
  Caller reading(accept(listener, nullptr, nullptr));
  ::close(listener);
  EXPECT_EQ(reading.peer_origin().address, uint32_t{INADDR_LOOPBACK});
  EXPECT_EQ(reading.peer_origin().local_user, int64_t{geteuid()});
  EXPECT_EQ(origin_key(reading.peer_origin()), zyk::place::kLocalBit | geteuid());
}

TEST(Caller, CookiesAreDistinctAndNeverZero) {
  AcceptedCaller a = accepted_caller(false);
  AcceptedCaller b = accepted_caller(false);
  EXPECT_NE(a.caller->cookie(), 0u);
  EXPECT_NE(a.caller->cookie(), b.caller->cookie());
  EXPECT_EQ(cookie_token(0x2a), "0000002A ");
  EXPECT_EQ(cookie_token(0xdeadbeef), "DEADBEEF ");
}

}  // namespace
}  // namespace coord_test
