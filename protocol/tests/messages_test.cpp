// Coordinator messages from the callers' side: the answers a sender and a viewer give, the
// messages each ignores because the coordinator never sends them to its kind, and formulate's
// targets and cookies.
#include <future>
#include <string>

#include "protocol/messages.h"
#include "protocol/tests/caller_support.h"

namespace coord_test {
namespace {

using namespace std::string_literals;

// Runs the dispatcher of c's Caller on its own thread.
std::future<int> dispatch(ConnectedCaller& c) {
  return std::async(std::launch::async, [&c] { return c.caller->process(); });
}

TEST(SenderDispatch, AnswersNominationsAndConfirmationsAndIgnoresTheRest) {
  ConnectedCaller s = connected_caller(kSender);
  auto pass = dispatch(s);
  // Not for a sender: viewer keywords, the coordinator's own, garbage and a too-short message.
  for (const char* ignored :
       {"Connect 00000007 7201", "Adios 0000002A ", "Approve 0000002A ", "Sender Happy 0000002A 1",
        "Listening 0000002A 7201", "Nominate", "RejectedSender", "hello"}) {
    s.coordinator.send(ignored);
  }
  s.coordinator.send("Nominate 0000002A alice");
  EXPECT_EQ(s.coordinator.next(), "Approve 0000002A ");
  s.coordinator.send("Remoteseat Happy 0000002A 7203");
  EXPECT_EQ(s.coordinator.next(), "Sender Happy 0000002A 7203");
  // A message without the text it needs is dropped.
  s.coordinator.send("Remoteseat Happy 0000002A");
  EXPECT_TRUE(s.coordinator.silent_for(200));

  // "RejectedSender " ends the pass at once; what follows it stays unanswered.
  s.coordinator.send_raw("RejectedSender 00000003 \0Nominate 0000002B bob\0"s);
  ASSERT_EQ(pass.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(pass.get(), -1);
  EXPECT_TRUE(s.coordinator.silent_for(200));
}

TEST(SenderDispatch, ListenStartsAServicerThatReportsListening) {
  ConnectedCaller s = connected_caller(kSender);
  auto pass = dispatch(s);
  const std::string port = std::to_string(free_port());
  s.coordinator.send("Listen 0000002A " + port);
  EXPECT_EQ(s.coordinator.next(), "Listening 0000002A " + port);
  s.coordinator.close();
  EXPECT_EQ(pass.get(), 0);  // the connection ended
}

TEST(ViewerDispatch, UnreachablePortIsReportedFailedAndAdiosEndsThePass) {
  ConnectedCaller v = connected_caller(kRemoteseat);
  auto pass = dispatch(v);
  for (const char* ignored : {"Nominate 00000007 x", "Listen 00000007 7201",
                              "Remoteseat Happy 00000007 7201", "RejectedSender 00000007 "}) {
    v.coordinator.send(ignored);
  }
  v.coordinator.send("Connect 00000007 " + std::to_string(free_port()));
  EXPECT_EQ(v.coordinator.next(), "Failed 00000007 ");
  // A port that is no port is dropped like any message without its text.
  v.coordinator.send("Connect 00000007 notaport");
  v.coordinator.send("Connect 00000007 ");
  EXPECT_TRUE(v.coordinator.silent_for(100));
  v.coordinator.send("Adios 00000007");  // no blank after the cookie: no text, still farewell
  ASSERT_EQ(pass.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(pass.get(), 0);
  EXPECT_TRUE(v.coordinator.closed_within(kWaitMs));
}

// A viewer's Caller needs its key for its one key check only: after "Connect " it holds none,
// whatever the check's outcome; a sender's keeps it for the next pairings.
TEST(ViewerDispatch, KeyIsWipedAfterItsOneCheck) {
  ConnectedCaller v = connected_caller(kRemoteseat, "nick", "conf", "secret-key");
  ConnectedCaller s = connected_caller(kSender, "nick", "conf", "secret-key");
  auto pass = dispatch(v);
  int port = 0;
  int data = listen_any(&port);
  ASSERT_GE(data, 0);
  v.coordinator.send("Connect 00000007 " + std::to_string(port));
  EXPECT_EQ(v.coordinator.next(), "Connected 00000007 " + std::to_string(port));
  ::close(accept(data, nullptr, nullptr));  // the check fails at once
  ::close(data);
  v.coordinator.send("Adios 00000007 ");
  ASSERT_EQ(pass.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(v.caller->key(), "");
  EXPECT_EQ(s.caller->key(), "secret-key");
}

TEST(Formulate, TargetsAndCookiesFollowTheType) {
  AcceptedCaller a = accepted_caller();
  AcceptedCaller b = accepted_caller();
  const std::string A = cookie_token(a.caller->cookie());
  const std::string B = cookie_token(b.caller->cookie());
  struct Case {
    int type;
    const char* text;
    bool through_b;  // the message goes out through b's connection, else a's
    std::string expected;
  };
  const Case cases[] = {
      {kNominate, "ignored", false, "Nominate " + B},  // b's nickname, empty here
      {kApprove, nullptr, false, "Approve " + B},
      {kListen, nullptr, false, "Listen " + B},
      {kListening, "7201", false, "Listening " + B + "7201"},
      {kConnect, "7201", true, "Connect " + A + "7201"},
      {kFailed, "ignored", false, "Failed " + B},
      {kRemoteseatHappy, "7201", true, "Remoteseat Happy " + A + "7201"},
      {kSenderHappy, "7201", false, "Sender Happy " + B + "7201"},
      {kAdios, "ignored", true, "Adios " + B},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(a.caller->formulate(c.type, b.caller.get(), c.text), 1) << c.type;
    Peer& out = c.through_b ? b.remote : a.remote;
    EXPECT_EQ(out.next(), c.expected) << c.type;
  }
  for (int type : {int{kSuccess}, int{kNotused}, 14, -1}) {
    EXPECT_EQ(a.caller->formulate(type, b.caller.get(), "x"), 0) << type;
  }
  for (int type : {int{kConnect}, int{kRemoteseatHappy}, int{kAdios}, int{kNominate}}) {
    EXPECT_EQ(a.caller->formulate(type, nullptr, "x"), 0) << type;
  }
  EXPECT_TRUE(a.remote.silent_for(100));
  EXPECT_TRUE(b.remote.silent_for(10));
}

}  // namespace
}  // namespace coord_test
