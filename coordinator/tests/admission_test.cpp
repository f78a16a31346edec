// The coordinator's caps on callers: per remote address, overall, the places kept for this host,
// and one report line for a run of refusals.
#include "coordinator/admission.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tests/log_capture.h"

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
  int served = 0;
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    EXPECT_EQ(admission.admit(address(step.from)), step.admitted)
        << "step " << i << " " << step.from;
    if (step.admitted) ++served;
  }
  EXPECT_EQ(admission.served(), served);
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
        // Every 127/8 address is this host: no per-address cap, one overall cap.
        CapCase{"local_addresses_share_the_overall_cap",
                {3, 1, 0},
                {{"127.0.0.1", true}, {"127.0.0.2", true}, {"127.1.2.3", true},
                 {"127.0.0.4", false}, {"10.0.0.1", false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AdmissionRelease, FreesThePlaceOfItsAddressOnly) {
  Admission admission({3, 1, 0});
  ASSERT_TRUE(admission.admit(address("10.0.0.1")));
  ASSERT_TRUE(admission.admit(address("127.0.0.1")));
  EXPECT_FALSE(admission.admit(address("10.0.0.1")));
  admission.release(address("10.0.0.2"));  // never admitted: nothing changes
  EXPECT_EQ(admission.served(), 2);
  admission.release(address("10.0.0.1"));
  EXPECT_TRUE(admission.admit(address("10.0.0.1")));
  admission.release(address("127.0.0.1"));
  EXPECT_EQ(admission.served(), 1);
}

}  // namespace
