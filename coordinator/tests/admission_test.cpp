// The coordinator's caps on callers: per remote address, overall, the places kept for this host,
// and one report line for a run of refusals.
#include "coordinator/admission.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/tests/log_capture.h"
#include "protocol/caller.h"

namespace {

in_addr address(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a;
}

struct Step {
  const char* from;
  bool admitted;  // expected
};

struct CapCase {
  const char* name;
  Admission::Limits limits;
  std::vector<Step> steps;
};

class Caps : public ::testing::TestWithParam<CapCase> {};

// First of the file's tests, so that a run of the whole program holds too: the report's limiter
// is one per process.
TEST(AdmissionReport, ManyRefusalsMakeOneLine) {
  Admission admission({1, 1, 0});
  ASSERT_TRUE(admission.admit(address("10.0.0.1")));
  zyk::test::log_capture capture;
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(admission.admit(address("10.0.0.9")));
  const std::string text = capture.text();
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 1u) << text;
  EXPECT_NE(text.find("turning a caller away"), std::string::npos) << text;
  EXPECT_NE(text.find("10.0.0.9"), std::string::npos) << text;
}

TEST_P(Caps, AdmitsExactlyUpToTheCaps) {
  Admission admission(GetParam().limits);
  std::vector<Admission::Ticket> served;
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    Admission::Ticket place = admission.admit(address(step.from));
    EXPECT_EQ(place != nullptr, step.admitted) << "step " << i << " " << step.from;
    if (place) served.push_back(place);
  }
  EXPECT_EQ(admission.served(), static_cast<int>(served.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Admission, Caps,
    ::testing::Values(
        CapCase{"per_address",
                {10, 2, 0},
                {{"10.0.0.1", true}, {"10.0.0.1", true}, {"10.0.0.1", false},
                 {"10.0.0.2", true}, {"10.0.0.1", false}}},
        CapCase{"overall_and_reserve",
                {4, 4, 2},
                {{"10.0.0.1", true}, {"10.0.0.2", true}, {"10.0.0.3", false},
                 {"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.1", false}}},
        // Every 127/8 address is this host: no per-address cap; callers whose user is not told
        // count as one user.
        CapCase{"local_addresses_share_the_overall_cap",
                {3, 1, 0},
                {{"127.0.0.1", true}, {"127.0.0.2", true}, {"127.1.2.3", true},
                 {"127.0.0.4", false}, {"10.0.0.1", false}}},
        CapCase{"local_callers_of_one_user_are_capped",
                {10, 2, 0, 3},
                {{"127.0.0.1", true}, {"127.0.0.2", true}, {"127.1.2.3", true},
                 {"127.0.0.4", false}, {"10.0.0.1", true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AdmissionRelease, FreesThePlaceOfItsAddressOnly) {
  Admission admission({3, 1, 0});
  Admission::Ticket remote = admission.admit(address("10.0.0.1"));
  Admission::Ticket local = admission.admit(address("127.0.0.1"));
  ASSERT_TRUE(remote && local);
  EXPECT_FALSE(admission.admit(address("10.0.0.1")));
  admission.release(std::make_shared<Coord_place>());  // never admitted: nothing changes
  EXPECT_EQ(admission.served(), 2);
  admission.release(remote);
  remote = admission.admit(address("10.0.0.1"));
  EXPECT_TRUE(remote);
  admission.release(local);
  EXPECT_EQ(admission.served(), 1);
}

// Local users are told apart by the owner of the socket: one user's crowd leaves the others in.
TEST(AdmissionLocalUsers, EachUserHasItsOwnCap) {
  Admission admission({100, 16, 0, 4});
  std::vector<Admission::Ticket> crowd;
  for (int i = 0; i < 10; ++i) {
    if (Admission::Ticket t = admission.admit(address("127.0.0.1"), 4242)) crowd.push_back(t);
  }
  EXPECT_EQ(crowd.size(), 4u);
  EXPECT_TRUE(admission.admit(address("127.0.0.1"), 4243));
}

// With every place taken, the chosen caller is hung up on and counts until its servicer ends.
TEST(AdmissionMakeRoom, TheChosenCallerIsHungUpOnAndCountsUntilItLeaves) {
  std::vector<uint32_t> hung_up;
  Admission admission({2, 2, 0}, [&](uint32_t cookie) { hung_up.push_back(cookie); });
  Caller::Limits limits;
  limits.greeting_grace_ms = 0;
  Caller::set_limits(limits);
  Admission::Ticket first = admission.admit(address("127.0.0.1"), 4242);
  Admission::Ticket second = admission.admit(address("127.0.0.1"), 4242);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(admission.admit(address("127.0.0.1"), 4243)) << "no Caller made yet: none goes";
  first->cookie.store(11);
  second->cookie.store(12);
  Admission::Ticket newcomer = admission.admit(address("127.0.0.1"), 4243);
  EXPECT_TRUE(newcomer);
  ASSERT_EQ(hung_up.size(), 1u);
  EXPECT_TRUE(hung_up[0] == 11 || hung_up[0] == 12) << hung_up[0];
  EXPECT_EQ(admission.served(), 3);
  admission.release(hung_up[0] == 11 ? first : second);
  EXPECT_EQ(admission.served(), 2);
  Caller::set_limits(Caller::Limits{});
}

// A caller that leaves hands its age to the next caller of its origin: a crowd that calls again
// at once comes back past its grace, and in a tie it is the one that goes, never the honest caller
// within its grace beside it, whatever the draw.
TEST(AdmissionMakeRoom, ACallerCallingAgainDoesNotStartYoung) {
  for (int run = 0; run < 20; ++run) {
    std::vector<uint32_t> hung_up;
    Admission admission({2, 2, 0}, [&](uint32_t cookie) { hung_up.push_back(cookie); });
    Admission::Ticket honest = admission.admit(address("10.0.0.1"));
    Admission::Ticket crowd = admission.admit(address("10.0.0.2"));
    ASSERT_TRUE(honest && crowd);
    honest->cookie.store(11);
    crowd->since_ns.store(crowd->since_ns.load() - int64_t{5} * 1000000000);  // it stalled 5 s
    admission.release(crowd);
    crowd = admission.admit(address("10.0.0.2"));  // and calls again
    ASSERT_TRUE(crowd);
    crowd->cookie.store(12);
    EXPECT_TRUE(admission.admit(address("10.0.0.3")));
    EXPECT_EQ(hung_up, std::vector<uint32_t>{12}) << "run " << run;
  }
}

// Crowds that each keep within their origin's cap and together fill the coordinator: a remote
// newcomer of another address still comes in, one caller of an origin holding most making way.
struct Crowd {
  const char* name;
  int origins;
  int each;
  bool local;  // local users, else remote addresses
  Coord_place::Stage stage;
};

class Crowds : public ::testing::TestWithParam<Crowd> {};

TEST_P(Crowds, ARemoteNewcomerStillComesIn) {
  const Crowd& c = GetParam();
  std::vector<uint32_t> hung_up;
  Admission admission({768, 16, 64}, [&](uint32_t cookie) { hung_up.push_back(cookie); });
  std::vector<Admission::Ticket> crowd;
  uint32_t cookie = 0;
  for (int o = 0; o < c.origins; ++o) {
    for (int i = 0; i < c.each; ++i) {
      Admission::Ticket t =
          c.local ? admission.admit(address("127.0.0.1"), 2000 + o)
                  : admission.admit(address(("10.1." + std::to_string(o) + ".1").c_str()));
      ASSERT_TRUE(t) << o << "/" << i;
      t->cookie.store(++cookie);
      t->move(c.stage, t->since_ns.load());  // just now: within every grace
      crowd.push_back(t);
    }
  }
  EXPECT_TRUE(admission.admit(address("192.0.2.7"))) << "the crowd kept a remote newcomer out";
  ASSERT_EQ(hung_up.size(), 1u);
  EXPECT_GE(hung_up[0], 1u);
  EXPECT_LE(hung_up[0], cookie);
}

INSTANTIATE_TEST_SUITE_P(
    Admission, Crowds,
    ::testing::Values(Crowd{"addresses_at_their_cap", 44, 16, false, Coord_place::waiting},
                      Crowd{"local_users_idle_senders", 4, 192, true, Coord_place::sender}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
