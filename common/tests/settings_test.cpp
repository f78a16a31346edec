#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/test_support.h"
#include "common/zyk_common.h"

using zyk::test::exact;

namespace {

class Settings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // Each test uses keys of its own.
  static void set(const char* key, const char* value) { setenv(key, value, 1); }
};

std::string fatal(int position, const std::string& message, bool range_error = false) {
  return "ERROR: .\\env:" + std::to_string(position) + ": " + message +
         (range_error ? ": Numerical result out of range\n" : "\n");
}

TEST_F(Settings, DefaultIsStoredOnceAndAnExistingValueWins) {
  set("T_USER", "user");
  EXPECT_EQ(zyk_env_set_default("T_USER", "default"), 0);
  char buf[80];
  EXPECT_STREQ(zyk_env_get_string("T_USER", buf, sizeof buf), "user");

  // Two modules with different defaults: the first stored wins for both.
  EXPECT_EQ(zyk_env_set_default("T_TWICE", "first"), 0);
  EXPECT_EQ(zyk_env_set_default("T_TWICE", "second"), 0);
  EXPECT_STREQ(zyk_env_get_string("T_TWICE", buf, sizeof buf), "first");
  EXPECT_STREQ(getenv("T_TWICE"), "first");  // in the process environment itself
}

TEST_F(Settings, ConcurrentDefaultsAgreeOnOneValue) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      std::string v = std::to_string(i);
      for (int k = 0; k < 200; ++k) zyk_env_set_default("T_RACE", v.c_str());
    });
  }
  for (auto& t : threads) t.join();
  char buf[80];
  int v = zyk_env_get_int("T_RACE");
  EXPECT_GE(v, 0);
  EXPECT_LT(v, 8);
  EXPECT_STREQ(zyk_env_get_string("T_RACE", buf, sizeof buf), std::to_string(v).c_str());
}

TEST_F(Settings, RefusedEntriesReturnMinusOne) {
  EXPECT_EQ(zyk_env_set_default("", "x"), -1);
  EXPECT_EQ(zyk_env_set_default("A=B", "x"), -1);
  EXPECT_EQ(zyk_env_set_default(nullptr, "x"), -1);
}

TEST_F(Settings, EmptyDefaultIsTheNullMarker) {
  ASSERT_EQ(zyk_env_set_default("T_EMPTY", ""), 0);
  EXPECT_STREQ(getenv("T_EMPTY"), "<null>");
  char buf[80] = "junk";
  EXPECT_STREQ(zyk_env_get_string("T_EMPTY", buf, sizeof buf), "");
  EXPECT_EQ(zyk_env_get_bool("T_EMPTY"), 0);
  EXPECT_EXIT(zyk_env_get_int("T_EMPTY"), ::testing::ExitedWithCode(1),
              exact(fatal(108, "T_EMPTY \"<null>\" is not a number")));
  EXPECT_EXIT(zyk_env_get_double("T_EMPTY"), ::testing::ExitedWithCode(1),
              exact(fatal(132, "\"<null>\" is not a valid double")));
}

struct Bool_case {
  const char* value;
  int expected;
};

TEST_F(Settings, BoolIsTrueExactlyWhenTheValueStartsWithOne) {
  const Bool_case cases[] = {{"1", 1},    {"10", 1}, {"1x", 1},    {"0", 0},  {"", 0},
                             {"<null>", 0}, {"true", 0}, {"yes", 0}, {" 1", 0}, {"2", 0}};
  for (const auto& c : cases) {
    set("T_BOOL", c.value);
    EXPECT_EQ(zyk_env_get_bool("T_BOOL"), c.expected) << '"' << c.value << '"';
  }
}

struct Int_case {
  const char* value;
  int expected;
};

TEST_F(Settings, IntReadsDecimalHexAndOctal) {
  const Int_case cases[] = {{"42", 42},          {" 42", 42},         {"\t-7", -7},
                            {"+9", 9},           {"0x1F", 31},        {"0X1f", 31},
                            {"010", 8},          {"0", 0},            {"-0x10", -16},
                            {"2147483647", INT_MAX}, {"-2147483648", INT_MIN}, {"0x7fffffff", INT_MAX}};
  for (const auto& c : cases) {
    set("T_INT", c.value);
    EXPECT_EQ(zyk_env_get_int("T_INT"), c.expected) << '"' << c.value << '"';
  }
}

TEST_F(Settings, IntNotANumberIsFatal) {
  for (const char* value : {"42 ", "", "4 2", "abc", " ", "-", "0x", "08", "1.5", "12abc"}) {
    set("T_BADINT", value);
    EXPECT_EXIT(zyk_env_get_int("T_BADINT"), ::testing::ExitedWithCode(1),
                exact(fatal(108, std::string("T_BADINT \"") + value + "\" is not a number")))
        << '"' << value << '"';
  }
}

TEST_F(Settings, IntOutsideThirtyTwoBitsIsFatal) {
  // long is 64-bit here: values that fit a long but not an int are out of range too.
  for (const char* value : {"99999999999", "2147483648", "-2147483649", "0x80000000",
                            "99999999999999999999", "-99999999999999999999"}) {
    set("T_BIGINT", value);
    EXPECT_EXIT(zyk_env_get_int("T_BIGINT"), ::testing::ExitedWithCode(1),
                exact(fatal(112, std::string(value) + " is out of range", true)))
        << value;
  }
}

TEST_F(Settings, DoubleReadsTheLeadingNumber) {
  const struct {
    const char* value;
    double expected;
  } cases[] = {{"1.0", 1.0}, {"30abc", 30.0}, {"2.5ms", 2.5}, {" -1e3", -1000.0}, {".5", 0.5}};
  for (const auto& c : cases) {
    set("T_DBL", c.value);
    EXPECT_DOUBLE_EQ(zyk_env_get_double("T_DBL"), c.expected) << c.value;
  }
}

TEST_F(Settings, DoubleFailuresAreFatal) {
  for (const char* value : {"abc", "", " "}) {
    set("T_BADDBL", value);
    EXPECT_EXIT(zyk_env_get_double("T_BADDBL"), ::testing::ExitedWithCode(1),
                exact(fatal(132, std::string("\"") + value + "\" is not a valid double")));
  }
  set("T_BADDBL", "1e999");
  EXPECT_EXIT(zyk_env_get_double("T_BADDBL"), ::testing::ExitedWithCode(1),
              exact(fatal(135, "1e999 is out of range", true)));
}

TEST_F(Settings, StringMustFitTheBuffer) {
  char buf[80];
  std::string fits(79, 'a');
  set("T_STR", fits.c_str());
  EXPECT_EQ(zyk_env_get_string("T_STR", buf, sizeof buf), buf);
  EXPECT_EQ(std::string(buf), fits);

  std::string too_long(80, 'b');
  set("T_STR", too_long.c_str());
  EXPECT_EXIT(zyk_env_get_string("T_STR", buf, sizeof buf), ::testing::ExitedWithCode(1),
              exact(fatal(161, "T_STR is 80 characters long: \"" + too_long +
                                   "\"\nMaximum length is 79")));
}

TEST_F(Settings, ConferenceKeyNeverAppearsInAMessage) {
  char buf[80];
  std::string secret = "s3cr3t" + std::string(80, 'k');
  set("HBQ_CONFERENCE_KEY", secret.c_str());
  EXPECT_EXIT(zyk_env_get_string("HBQ_CONFERENCE_KEY", buf, sizeof buf),
              ::testing::ExitedWithCode(1),
              exact(fatal(161, "HBQ_CONFERENCE_KEY is 86 characters long\nMaximum length is 79")));
  set("HBQ_CONFERENCE_KEY", "s3cr3t");
  EXPECT_EXIT(zyk_env_get_int("HBQ_CONFERENCE_KEY"), ::testing::ExitedWithCode(1),
              exact(fatal(108, "HBQ_CONFERENCE_KEY is not a number")));
  EXPECT_EXIT(zyk_env_get_double("HBQ_CONFERENCE_KEY"), ::testing::ExitedWithCode(1),
              exact(fatal(132, "HBQ_CONFERENCE_KEY is not a valid double")));
  unsetenv("HBQ_CONFERENCE_KEY");
}

TEST_F(Settings, UndefinedKeyIsFatalInEveryGetter) {
  unsetenv("T_MISSING");
  const std::string message =
      exact(fatal(77, "T_MISSING is undefined\nCheck for spelling or set a default value"));
  char buf[80];
  // A stale error number from before the call must not leak into the message.
  errno = ENOENT;
  EXPECT_EXIT(zyk_env_get_bool("T_MISSING"), ::testing::ExitedWithCode(1), message);
  EXPECT_EXIT(zyk_env_get_int("T_MISSING"), ::testing::ExitedWithCode(1), message);
  EXPECT_EXIT(zyk_env_get_double("T_MISSING"), ::testing::ExitedWithCode(1), message);
  EXPECT_EXIT(zyk_env_get_string("T_MISSING", buf, sizeof buf), ::testing::ExitedWithCode(1),
              message);
}

TEST_F(Settings, LookupAndPutShareTheEnvironment) {
  char buf[8];
  EXPECT_EQ(zyk_env_put("T_PUT", "abcdefghij", 0), 0);
  EXPECT_EQ(zyk_env_lookup("T_PUT", buf, sizeof buf), 10);
  EXPECT_STREQ(buf, "abcdefg");  // truncated, terminated
  EXPECT_EQ(zyk_env_put("T_PUT", "new", 0), 0);
  EXPECT_EQ(zyk_env_lookup("T_PUT", buf, sizeof buf), 10);
  EXPECT_EQ(zyk_env_put("T_PUT", "new", 1), 0);
  EXPECT_EQ(zyk_env_lookup("T_PUT", buf, sizeof buf), 3);
  unsetenv("T_PUT_NONE");
  EXPECT_EQ(zyk_env_lookup("T_PUT_NONE", buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
}

}  // namespace
