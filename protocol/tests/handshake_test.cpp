// The scripted handshake as each end walks it: the exact phrases a viewer and a sender send, what
// the coordinator learns from them, and the ways a handshake ends early.
#include <future>
#include <string>
#include <vector>

#include "protocol/tests/caller_support.h"

namespace coord_test {
namespace {

// Each role's caller answers the greeting with exactly its phrases, in order, returns 1, and then
// sends nothing more for at least 100 ms.
TEST(Handshake, CallersSendExactlyTheirPhrases) {
  struct Case {
    int role;
    std::vector<std::string> phrases;
  };
  const Case cases[] = {
      {kRemoteseat,
       {"HBQ Caller is Remoteseat", "HBQ Remoteseat 1.2", "From Remoteseat name nick",
        "From Remoteseat join conf"}},
      {kSender, {"HBQ Caller is Sender", "HBQ Sender 1.2", "From Sender join conf"}},
  };
  for (const Case& c : cases) {
    ConnectedCaller end = connected_caller(c.role);
    // negotiate runs on its own thread so this thread can play the coordinator; the lambda
    // captures end and c by reference, which outlive it because result.get() is reached within the
    // same iteration.
    auto result = std::async(std::launch::async,
                             [&] { return end.caller->negotiate(1, c.role, kCoordinator); });
    end.coordinator.send("HBQ Coordinator 1.2");
    for (const std::string& phrase : c.phrases) EXPECT_EQ(end.coordinator.next(), phrase);
    EXPECT_EQ(result.get(), 1);
    EXPECT_TRUE(end.coordinator.silent_for(100));
  }
}

// One table row: the phrases a scripted caller sends after the greeting, and the result, role,
// nickname and conference id the coordinator side is expected to end with.
struct Learned {
  const char* name;
  std::vector<std::string> phrases;  // what the caller sends after the greeting
  int result;
  int role;
  std::string nickname;
  std::string conf_id;
};

// Prints only the row's name, so a failure names the row instead of dumping its fields.
std::ostream& operator<<(std::ostream& os, const Learned& l) { return os << l.name; }

class CoordinatorSide : public ::testing::TestWithParam<Learned> {};

TEST_P(CoordinatorSide, LearnsRoleNameAndConference) {
  const Learned& c = GetParam();
  AcceptedCaller a = accepted_caller();
  auto result =
      std::async(std::launch::async, [&] { return a.caller->negotiate(1, kCoordinator, kAnyCaller); });
  EXPECT_EQ(a.remote.next(), "HBQ Coordinator 1.2");
  for (const std::string& phrase : c.phrases) a.remote.send(phrase);
  // Rows expecting 0 end the connection here, so negotiate sees the connection end after a partial
  // script.
  if (c.result == 0) a.remote.close();
  EXPECT_EQ(result.get(), c.result);
  EXPECT_EQ(a.caller->role(), c.role);
  EXPECT_EQ(a.caller->nickname(), c.nickname);
  EXPECT_EQ(a.caller->conf_id(), c.conf_id);
}

// In "wrong label stores an empty value" the join phrase carries the Remoteseat label, so conf_id
// stays "" while role is still kSender.
const Learned kLearned[] = {
    {"viewer",
     {"HBQ Caller is Remoteseat", "HBQ Remoteseat 1.2", "From Remoteseat name ann",
      "From Remoteseat join c1"},
     1, kRemoteseat, "ann", "c1"},
    {"sender", {"HBQ Caller is Sender", "HBQ Sender 1.2", "From Sender join c2"}, 1, kSender, "",
     "c2"},
    {"empty nickname is the bare label",
     {"HBQ Caller is Remoteseat", "HBQ Remoteseat 1.2", "From Remoteseat name ",
      "From Remoteseat join c3"},
     1, kRemoteseat, "", "c3"},
    {"another version changes nothing",
     {"HBQ Caller is Sender", "HBQ Sender 9.9", "From Sender join c4"}, 1, kSender, "", "c4"},
    {"wrong label stores an empty value",
     {"HBQ Caller is Sender", "HBQ Sender 1.2", "From Remoteseat join c5"}, 1, kSender, "", ""},
    {"unknown kind ends after the type phrase", {"HBQ Caller is whatever"}, 1, 0, "", ""},
    {"connection ends during the handshake", {"HBQ Caller is Sender"}, 0, kSender, "", ""},
};

INSTANTIATE_TEST_SUITE_P(Table, CoordinatorSide, ::testing::ValuesIn(kLearned),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and '_', so "empty nickname
                           // is the bare label" becomes "empty_nickname_is_the_bare_label".
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// With 2 as the first argument, negotiate returns 1 at once without sending even the greeting.
TEST(Handshake, OtherScriptIsEmpty) {
  AcceptedCaller a = accepted_caller();
  EXPECT_EQ(a.caller->negotiate(2, kCoordinator, kAnyCaller), 1);
  EXPECT_TRUE(a.remote.silent_for(100));
}

}  // namespace
}  // namespace coord_test
