/*
 * Checks the environment-backed settings readers: defaults stored into the process environment,
 * the parsing of bool, int, double and string values, and what happens to a value that cannot be
 * read. The Settings fixture calls zyk_env_fatal_errors(1), so an unreadable or undefined value
 * must end the process with status 1 and an exact ERROR line, checked in threadsafe death tests.
 * The LibrarySettings cases expect the other form instead. There an unreadable value warns once
 * per key and the getter returns the key's stored default. The conference key's value never
 * appears in a message, and its reader is never handed the default.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/log_capture.h"
#include "common/tests/test_support.h"
#include "common/zyk_common.h"
#include "common/zyk_secret.h"

using zyk::test::exact;

namespace {

// The fatal form, as our own programs have it.
class Settings : public ::testing::Test {
 protected:
  // Death tests in this suite re-execute the binary instead of forking, and this is set once for
  // the whole suite.
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // Every test starts with fatal errors on, so a bad value ends the process instead of warning.
  void SetUp() override { zyk_env_fatal_errors(1); }
  // Each test uses keys of its own.
  static void set(const char* key, const char* value) { setenv(key, value, 1); }
};

// Builds the expected fatal line from the ".\env" tag, the given position and the message, and
// appends the errno text for range errors. For example, fatal(112, "2147483648 is out of range",
// true) gives "ERROR: .\env:112: 2147483648 is out of range: Numerical result out of range" and a
// newline.
std::string fatal(int position, const std::string& message, bool range_error = false) {
  return "ERROR: .\\env:" + std::to_string(position) + ": " + message +
         (range_error ? ": Numerical result out of range\n" : "\n");
}

TEST_F(Settings, DefaultIsStoredOnceAndAnExistingValueWins) {
  set("T_USER", "user");
  // A default never overwrites a value that is already in the environment, and the call still
  // returns 0.
  EXPECT_EQ(zyk_env_set_default("T_USER", "default"), 0);
  char buf[80];
  EXPECT_STREQ(zyk_env_get_string("T_USER", buf, sizeof buf), "user");

  // Two modules with different defaults: the first stored wins for both.
  EXPECT_EQ(zyk_env_set_default("T_TWICE", "first"), 0);
  // The second default is accepted with 0 but not stored, because the first one already set the
  // key.
  EXPECT_EQ(zyk_env_set_default("T_TWICE", "second"), 0);
  EXPECT_STREQ(zyk_env_get_string("T_TWICE", buf, sizeof buf), "first");
  EXPECT_STREQ(getenv("T_TWICE"), "first");  // in the process environment itself
}

TEST_F(Settings, ConcurrentDefaultsAgreeOnOneValue) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      std::string v = std::to_string(i);
      // Eight threads store the defaults "0" to "7", two hundred times each, into one key.
      // Afterwards the int and string reads must agree on a single value between 0 and 7.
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
  // An empty key, a key containing '=' and a null key cannot name an environment entry, so each is
  // refused with -1.
  EXPECT_EQ(zyk_env_set_default("", "x"), -1);
  EXPECT_EQ(zyk_env_set_default("A=B", "x"), -1);
  EXPECT_EQ(zyk_env_set_default(nullptr, "x"), -1);
}

TEST_F(Settings, EmptyDefaultIsTheNullMarker) {
  // An empty default is stored as the text "<null>". The string getter turns it back into an empty
  // string and bool reads it as 0, while int and double see the marker text and fail.
  ASSERT_EQ(zyk_env_set_default("T_EMPTY", ""), 0);
  EXPECT_STREQ(getenv("T_EMPTY"), "<null>");
  // buf starts with junk to show that the getter writes the empty string into it instead of
  // leaving it as it was.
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
  // Only the first character decides: "10" and "1x" are true, while a leading space, "2", "true"
  // and "yes" are false.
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
  // The prefix picks the base: "0x" or "0X" means hex and a leading 0 means octal ("010" is 8);
  // anything else is decimal. Leading whitespace and a sign are allowed, and both ends of the
  // 32-bit range still read.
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
  // Anything after the number fails, a trailing space included. So do empty or blank text, a lone
  // sign, a bare "0x", "08" (8 is not an octal digit) and a decimal point.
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
    // These fail with the range message and the errno text rather than "not a number";
    // "2147483648" is INT_MAX + 1, and "0x80000000" is the same value in hex.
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
  // Text with no leading number is refused. "1e999" parses but overflows a double, so it fails
  // with the range message instead.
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
  // buf holds 80 bytes, so 79 characters plus the terminator is the longest value that fits, and
  // the getter returns buf itself. 80 characters are fatal, and that message quotes the whole
  // value.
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
  // For HBQ_CONFERENCE_KEY the messages leave the value out: the length error gives only the
  // count, 6 + 80 = 86, and the number failures name the key without quoting it.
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
  // Every getter fails the same way on an unset key, so one expected message serves all four.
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
  // zyk_env_lookup returns the full length, 10, even though buf holds only 7 characters and the
  // terminator. A put with 0 as its last argument keeps the old value, so the length is still 10;
  // with 1 the value is replaced and the length is 3. A missing key returns -1 and leaves buf
  // empty.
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

// The form every library has (the default): a value that cannot be read warns once per key,
// naming the key's default, and the getter returns that default.
struct Library_case {
  const char* key;
  const char* value;  // nullptr: unset
  const char* fallback;  // nullptr: no default stored
  const char* getter;    // "int", "double", "bool" or "string"
  std::string result;    // what the getter returns, as text
  // The stderr text expected over both reads: one warning line, because the second read adds
  // nothing.
  std::string warning;
};

// Lets SCOPED_TRACE print a case as key=value, with "(unset)" for a key that has no value.
std::ostream& operator<<(std::ostream& os, const Library_case& c) {
  return os << c.key << "=" << (c.value ? c.value : "(unset)");
}

// Calls the named getter and turns its result into text, so every case compares as a string.
// Doubles go through %g, so 30.0 prints as "30". Any other getter name reads a string into an
// 80-byte buffer.
std::string read_as_text(const char* getter, const char* key) {
  if (std::string(getter) == "int") return std::to_string(zyk_env_get_int(key));
  if (std::string(getter) == "bool") return std::to_string(zyk_env_get_bool(key));
  if (std::string(getter) == "double") {
    char text[32];
    snprintf(text, sizeof text, "%g", zyk_env_get_double(key));
    return text;
  }
  char buf[80];
  return zyk_env_get_string(key, buf, sizeof buf);
}

TEST(LibrarySettings, UnreadableValuesWarnOnceAndTheDefaultStands) {
  const std::string long_value(80, 'b');
  // Each warning is the fatal form's message followed by "; KEY keeps its default", with the
  // default in quotes. An empty default still counts: L_TEXT returns "", and the conference key
  // reads as int 0 without its value in the warning. A key with no stored default reads as 0 or
  // empty instead.
  const Library_case cases[] = {
      {"L_THRESHOLD", "abc", "30", "double", "30",
       "WARNING: .\\env:132: \"abc\" is not a valid double; L_THRESHOLD keeps its default "
       "\"30\"\n"},
      {"L_BIGDBL", "1e999", "2.5", "double", "2.5",
       "WARNING: .\\env:135: 1e999 is out of range: Numerical result out of range; L_BIGDBL "
       "keeps its default \"2.5\"\n"},
      {"L_COUNT", "4 2", "7", "int", "7",
       "WARNING: .\\env:108: L_COUNT \"4 2\" is not a number; L_COUNT keeps its default "
       "\"7\"\n"},
      {"L_BIGINT", "2147483648", "-1", "int", "-1",
       "WARNING: .\\env:112: 2147483648 is out of range: Numerical result out of range; "
       "L_BIGINT keeps its default \"-1\"\n"},
      {"L_TEXT", long_value.c_str(), "", "string", "",
       "WARNING: .\\env:161: L_TEXT is 80 characters long: \"" + long_value +
           "\"\nMaximum length is 79; L_TEXT keeps its default \"\"\n"},
      {"HBQ_CONFERENCE_KEY", "s3cr3t", "", "int", "0",
       "WARNING: .\\env:108: HBQ_CONFERENCE_KEY is not a number; HBQ_CONFERENCE_KEY keeps its "
       "default \"\"\n"},
      {"L_NEVER_DEFAULTED", nullptr, nullptr, "bool", "0",
       "WARNING: .\\env:77: L_NEVER_DEFAULTED is undefined\nCheck for spelling or set a default "
       "value; L_NEVER_DEFAULTED reads as 0 or empty\n"},
  };
  for (const Library_case& c : cases) {
    SCOPED_TRACE(c);
    if (c.value) {
      setenv(c.key, c.value, 1);
    } else {
      unsetenv(c.key);
    }
    // Only cases with a fallback store one; L_NEVER_DEFAULTED must stay without a default so that
    // the undefined path is taken.
    if (c.fallback) zyk_env_set_default(c.key, c.fallback);
    errno = ENOENT;  // a stale error number stays out of the message
    testing::internal::CaptureStderr();
    const std::string first = read_as_text(c.getter, c.key);
    // The second read must give the same result and add no output, which is what makes the warning
    // once per key.
    const std::string second = read_as_text(c.getter, c.key);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    EXPECT_EQ(first, c.result);
    EXPECT_EQ(second, c.result);
    unsetenv(c.key);
  }
}

// The readers' one step, key and default together: the default is stored and read when the key
// is unset, a set value wins, and an unreadable one warns once and reads as the default.
TEST(LibrarySettings, ReadingWithADefaultStoresItAndFallsBackToIt) {
  const struct {
    const char* getter;
    const char* key;
    const char* def;
    const char* bad;  // nullptr: every value reads
    const char* warning;
  } cases[] = {
      {"bool", "O_BOOL", "1", nullptr, ""},
      {"int", "O_INT", "7", "x7",
       "WARNING: .\\env:108: O_INT \"x7\" is not a number; O_INT keeps its default \"7\"\n"},
      {"double", "O_DOUBLE", "2.5", "y",
       "WARNING: .\\env:132: \"y\" is not a valid double; O_DOUBLE keeps its default \"2.5\"\n"},
      {"string", "O_STRING", "text", nullptr, ""},
  };
  // Calls the _or form of the named getter, which stores def when the key is unset and falls back
  // to def when the value cannot be read.
  auto read = [](const std::string& getter, const char* key, const char* def) -> std::string {
    if (getter == "bool") return std::to_string(zyk_env_bool_or(key, def));
    if (getter == "int") return std::to_string(zyk_env_int_or(key, def));
    if (getter == "double") {
      char text[32];
      snprintf(text, sizeof text, "%g", zyk_env_double_or(key, def));
      return text;
    }
    char buf[80];
    return zyk_env_string_or(key, def, buf, sizeof buf);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.getter);
    unsetenv(c.key);
    // With the key unset, the result is def, and def is now in the process environment too.
    EXPECT_EQ(read(c.getter, c.key, c.def), c.def);
    EXPECT_STREQ(getenv(c.key), c.def);
    // "0" reads for all four getters, so it shows a set value winning over the default.
    setenv(c.key, "0", 1);
    EXPECT_EQ(read(c.getter, c.key, c.def), "0") << "a set value wins";
    if (c.bad) {
      setenv(c.key, c.bad, 1);
      // The capture collects the warning instead of stderr; two reads must leave exactly one line.
      zyk::test::log_capture capture;
      EXPECT_EQ(read(c.getter, c.key, c.def), c.def);
      EXPECT_EQ(read(c.getter, c.key, c.def), c.def);
      EXPECT_EQ(capture.text(), c.warning);
    }
    unsetenv(c.key);
  }
}

// A key that cannot be used as given is never replaced by its default (the empty key): the
// reader hears that it failed and keeps closed what it guards; the message never holds the key.
TEST(LibrarySettings, SecretThatCannotBeUsedIsNeverItsDefault) {
  // "k" and 78 'x' make 79 characters, the longest value buf can hold, so the secret reader
  // returns 1 and copies it whole.
  const std::string fits = "k" + std::string(78, 'x');
  setenv("HBQ_CONFERENCE_KEY", fits.c_str(), 1);
  // An empty default is stored, but the secret reader must not fall back to it.
  zyk_env_set_default("HBQ_CONFERENCE_KEY", "");
  char buf[80];
  EXPECT_EQ(zyk_env_get_secret("HBQ_CONFERENCE_KEY", buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), fits);

  const std::string too_long = "s3cr3t" + std::string(74, 'k');  // 80 characters
  setenv("HBQ_CONFERENCE_KEY", too_long.c_str(), 1);
  testing::internal::CaptureStderr();
  // A value that is too long makes the reader return 0 and leave buf empty. The output holds one
  // ERROR line with the length only.
  EXPECT_EQ(zyk_env_get_secret("HBQ_CONFERENCE_KEY", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(zyk_env_get_secret("HBQ_CONFERENCE_KEY", buf, sizeof buf), 0);
  // The repeated secret read and the string read on the same key both come back empty and add no
  // second line.
  EXPECT_STREQ(zyk_env_get_string("HBQ_CONFERENCE_KEY", buf, sizeof buf), "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "ERROR: .\\env:161: HBQ_CONFERENCE_KEY is 80 characters long\nMaximum length is 79\n");
  // The secret's leading text must appear nowhere in what was written.
  EXPECT_EQ(err.find("s3cr3t"), std::string::npos);
  unsetenv("HBQ_CONFERENCE_KEY");
}

// zyk_env_refuse: a value the reader itself cannot use.
TEST(LibrarySettings, RefusedValueWarnsOnceOrEndsOurPrograms) {
  // "0" parses as a number; it is the reader that refuses it, passing its own position and message
  // to zyk_env_refuse.
  setenv("L_CHUNK", "0", 1);
  zyk_env_set_default("L_CHUNK", "4096");
  testing::internal::CaptureStderr();
  zyk_env_refuse("chunks", 12, "L_CHUNK", "%s is out of range", "0");
  // A second refusal of the same key adds nothing to the output.
  zyk_env_refuse("chunks", 12, "L_CHUNK", "%s is out of range", "0");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: chunks:12: 0 is out of range; L_CHUNK keeps its default \"4096\"\n");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With fatal errors turned on inside the death test's child only, the same refusal prints the
  // ERROR form without the default clause and exits with status 1.
  EXPECT_EXIT(
      {
        zyk_env_fatal_errors(1);
        zyk_env_refuse("chunks", 12, "L_CHUNK", "%s is out of range", "0");
      },
      ::testing::ExitedWithCode(1), exact("ERROR: chunks:12: 0 is out of range\n"));
}

}  // namespace
