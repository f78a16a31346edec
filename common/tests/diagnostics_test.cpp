/*
 * Checks what the diagnostics write to the standard error stream: warnings and fatal errors with
 * their error text, message-box lines cut to 511 characters, verbose tracing switched by
 * HBQ_VERBOSE, once-a-second limiters, and the log.h writers that route each line to a sink. Most
 * cases capture stderr around a callback and compare the exact text. Fatal cases run as death
 * tests that must exit with status 1. Verbose output is fixed when the library loads, so those
 * cases rerun this binary as a child through run_self with the variable set, and the child bodies
 * are disabled tests that skip unless is_child() holds.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/log.h"
#include "common/tests/log_capture.h"
#include "common/tests/test_support.h"
#include "common/zyk_common.h"

using zyk::test::exact;
using zyk::test::is_child;
using zyk::test::run_self;

namespace {

constexpr const char* kBanner = "*********HBQ_VERBOSE is SET***********\n";

// Runs body while GoogleTest redirects stderr and returns what was written; stderr is flushed
// first so that nothing still buffered in the stdio stream is missed when the capture is read
// back.
std::string captured(void (*body)()) {
  ::testing::internal::CaptureStderr();
  body();
  fflush(stderr);
  return ::testing::internal::GetCapturedStderr();
}

// errno is set inside each body because the warning adds the error's text only when errno is
// nonzero: 0 gives the bare line, and ENOENT adds ": No such file or directory".
TEST(Warning, LineEndsWithTheErrorTextOnlyWhenErrnoIsSet) {
  EXPECT_EQ(captured([] {
              errno = 0;
              zyk_warning("src", 12, "value %d of %s", 7, "x");
            }),
            "WARNING: src:12: value 7 of x\n");
  EXPECT_EQ(captured([] {
              errno = ENOENT;
              zyk_warning("src", 13, "gone");
            }),
            "WARNING: src:13: gone: No such file or directory\n");
}

TEST(Error, PrintsAndExitsWithStatusOne) {
  // The threadsafe style re-executes the test binary for each death test instead of forking the
  // running process, which keeps the exit check reliable when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // zyk_error must print its whole line and then end the process with status 1; exact() requires
  // stderr to equal that line and nothing more.
  EXPECT_EXIT(
      {
        errno = 0;
        zyk_error("jrt", 99, "bad %s", "codec");
      },
      ::testing::ExitedWithCode(1), exact("ERROR: jrt:99: bad codec\n"));
  EXPECT_EXIT(
      {
        errno = ENOMEM;
        zyk_error("jrt", 100, "no memory");
      },
      ::testing::ExitedWithCode(1), exact("ERROR: jrt:100: no memory: Cannot allocate memory\n"));
}

TEST(MessageBox, WritesCaptionAndTextAndReturnsOk) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(zyk_msg("Warning: application using %s", "GL_AUX0"), ZYK_MSG_OK);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "HBQ notification: Warning: application using GL_AUX0\n");
}

// 511 characters pass whole, while a 600-character text is cut to its first 511, so that line is
// the caption, 511 'l' characters and the newline.
TEST(MessageBox, ShowsAt511Characters) {
  const std::string whole(511, 'w');
  ::testing::internal::CaptureStderr();
  zyk_msg("%s", whole.c_str());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "HBQ notification: " + whole + "\n");

  const std::string longer(600, 'l');
  ::testing::internal::CaptureStderr();
  zyk_msg("%s", longer.c_str());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "HBQ notification: " + longer.substr(0, 511) + "\n");
}

TEST(MessageBox, LastErrorIsDescribed) {
  ::testing::internal::CaptureStderr();
  errno = EACCES;
  // The description follows errno: EACCES gives "Permission denied" after the caller's context
  // text.
  Report_GetLastError("open /x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "HBQ notification: open /x: Permission denied\n");
}

// Each of these leaves stderr empty: zyk_log, zyk_log_dbg, the GL error check, and a Timer_hires
// that is built and destroyed at once.
TEST(EmptyNames, PrintNothing) {
  EXPECT_EQ(captured([] {
              zyk_log("glDrawBuffer(mode) called with mode = %d\n", 5);
              zyk_log_dbg("x");
              zyk_glGetError_check("here");
              { Timer_hires t; }
            }),
            "");
}

// ---- Verbose output: fixed when the library loads, so each case runs in a child process. ----

// Body of the child: one trace, a null-stream trace, and one more trace after it.
TEST(VerboseChild, DISABLED_Traces) {
  // The body only makes sense inside a child started by run_self; the skip guards against a run
  // that happens to include disabled tests.
  if (!is_child()) GTEST_SKIP();
  // n keeps the number of characters printed: "trace 1\n" is 8. A null stream returns 0, so the
  // next line reads "result 8 0".
  int n = zyk_inform(stderr, "trace %d\n", 1);
  int null_result = zyk_inform(nullptr, "lost\n");
  zyk_inform(stderr, "result %d %d\n", n, null_result);
  // Setting the variable now changes nothing.
  setenv("HBQ_VERBOSE", "0", 1);
  zyk_inform(stderr, "still on\n");
}

TEST(Verbose, OnForAnyValueButExactlyZero) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{nullptr, false}, {"0", false}, {"00", true}, {"2", true},
               {"yes", true},    {"-3", true}, {"0.5", true}, {"", true}};
  for (const auto& c : cases) {
    auto r = run_self("VerboseChild.DISABLED_Traces", {{"HBQ_VERBOSE", c.value}});
    EXPECT_EQ(r.status, 0);
    // With verbose on, the child writes the banner, then "trace 1", then "result 8 0", then "still
    // on"; with it off, it writes nothing at all.
    std::string expected =
        c.on ? std::string(kBanner) + "trace 1\nresult 8 0\nstill on\n" : std::string();
    EXPECT_EQ(r.err, expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(Verbose, OffInformPrintsNothingWarningsStillPrint) {
  // This case needs verbose off in this process, so it is skipped when the variable held anything
  // but "0" at load time.
  if (getenv("HBQ_VERBOSE") && std::string(getenv("HBQ_VERBOSE")) != "0") GTEST_SKIP();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(zyk_inform(stderr, "hidden %d\n", 1), 0);
  errno = 0;
  zyk_warning("w", 1, "shown");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARNING: w:1: shown\n");
}

// 8 threads of 300 traces each, with a warning on every tenth round (i = 0, 10, …), should give
// the parent 2400 traces and 240 warnings.
constexpr int kThreads = 8;
constexpr int kLines = 300;

TEST(VerboseChild, DISABLED_ManyThreads) {
  if (!is_child()) GTEST_SKIP();
  std::vector<std::thread> threads;
  const std::string filler(200, '.');
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < kLines; ++i) {
        // Several pieces per line: the call's output must still arrive whole.
        zyk_inform(stderr, "<%d %s %d %s>\n", t, filler.c_str(), i, filler.c_str());
        if (i % 10 == 0) {
          errno = 0;
          zyk_warning("thr", t, "%s%d%s", filler.c_str(), i, filler.c_str());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(Verbose, LinesOfThreadsNeverInterleave) {
  auto r = run_self("VerboseChild.DISABLED_ManyThreads", {{"HBQ_VERBOSE", "1"}});
  ASSERT_EQ(r.status, 0);
  std::istringstream lines(r.err);
  std::string line;
  // The first line must be the banner. Every later line must match one of the two whole-line
  // shapes, so a line that was cut or merged with another thread's output fails to match.
  std::getline(lines, line);
  EXPECT_EQ(line + "\n", kBanner);
  const std::regex trace(R"(<\d \.{200} \d+ \.{200}>)");
  const std::regex warning(R"(WARNING: thr:\d: \.{200}\d+\.{200})");
  int traces = 0, warnings = 0;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, trace)) {
      ++traces;
    } else if (std::regex_match(line, warning)) {
      ++warnings;
    } else {
      // Stops at the first broken line so that one interleaving does not flood the report; only
      // its first 120 characters are shown.
      ADD_FAILURE() << "broken line: " << line.substr(0, 120);
      break;
    }
  }
  EXPECT_EQ(traces, kThreads * kLines);
  EXPECT_EQ(warnings, kThreads * kLines / 10);
}

// A line that can come once per frame: the first prints, the next ones within the second are
// held back, and the first line a second later says how many were, before its newline.
TEST(OnceASecond, HoldsLinesBackAndCountsThem) {
  // These are static so that the lambdas given to captured, which must convert to plain function
  // pointers and so cannot capture, can still reach them.
  static Once_a_second limit;
  static std::chrono::steady_clock::time_point let_through;
  const std::string first = captured([] {
    limit.print("frame %d lost\n", 0);
    let_through = std::chrono::steady_clock::now();  // the limiter's clock is this one
    for (int i = 1; i < 5; ++i) limit.print("frame %d lost\n", i);
  });
  EXPECT_EQ(first, "frame 0 lost\n");
  // Waiting a full second past the last printed line makes the next print due; frames 1 to 4 came
  // inside that second, so the line reports 4 held back.
  std::this_thread::sleep_until(let_through + std::chrono::seconds(1));
  EXPECT_EQ(captured([] { limit.print("frame %d lost\n", 5); }),
            "frame 5 lost (4 more held back)\n");

  static Once_a_second warned;
  EXPECT_EQ(captured([] {
              errno = EAGAIN;  // stale: the line says what went wrong
              // The second warn from the same limiter within the second is held back, so one line
              // appears, without EAGAIN's text.
              warned.warn("src", 7, "stripe dropped");
              warned.warn("src", 7, "stripe dropped");
            }),
            "WARNING: src:7: stripe dropped\n");
}

// ---- The writers of log.h ----

const zyk::log vlog("test.writer");

// zyk_warning and zyk_msg are not tied to a module, so their lines reach the sink with an empty
// module name.
TEST(Writer, EveryLineReachesTheSinkWithItsModuleAndLevel) {
  zyk::test::log_capture capture;
  vlog.always("HBQ: shown %d\n", 1);
  vlog.trace("hidden unless verbose\n");
  errno = ENOENT;
  vlog.warn(41, "gone");
  errno = 0;
  zyk_warning("src", 2, "plain");
  zyk_msg("box");
  const auto lines = capture.lines();
  // warn() names the caller's file through __FILE__, so the expected text is built from it.
  const std::string file = __FILE__;
  std::vector<std::tuple<std::string, zyk::log_level, std::string>> expected = {
      {"test.writer", zyk::log_level::always, "HBQ: shown 1\n"},
      {"test.writer", zyk::log_level::warning,
       "WARNING: " + file + ":41: gone: No such file or directory\n"},
      {"", zyk::log_level::warning, "WARNING: src:2: plain\n"},
      {"", zyk::log_level::always, "HBQ notification: box\n"}};
  // The trace line reaches the sink only when verbose is on, and then it sits second, right after
  // the always line.
  if (zyk::log_verbose()) {
    expected.insert(expected.begin() + 1,
                    {"test.writer", zyk::log_level::trace, "hidden unless verbose\n"});
  }
  ASSERT_EQ(lines.size(), expected.size()) << capture.text();
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].module, std::get<0>(expected[i]));
    EXPECT_EQ(lines[i].level, std::get<1>(expected[i]));
    EXPECT_EQ(lines[i].text, std::get<2>(expected[i]));
  }
}

// Each place every_second() is written limits on its own: two sites in one loop both print once.
TEST(Writer, EachCallSiteHasItsOwnLimiterAndFirstTime) {
  zyk::test::log_capture capture;
  int first = 0;
  for (int i = 0; i < 5; ++i) {
    // Each every_second() site prints only round 0; rounds 1 to 4 fall within the same second, and
    // no later line comes to report them.
    vlog.every_second().always("site a %d\n", i);
    errno = EAGAIN;  // not read: the paced warning says what went wrong itself
    vlog.every_second().warn(7, "site b %d", i);
    // first_time() is true once per call site: these two sites each count once over five rounds,
    // so first ends at 2.
    if (vlog.first_time()) ++first;
    if (vlog.first_time()) ++first;
  }
  EXPECT_EQ(capture.text(), "site a 0\nWARNING: " + std::string(__FILE__) + ":7: site b 0\n");
  EXPECT_EQ(first, 2);
}

// A site with a period of its own holds its lines back for that long, whatever the others do.
TEST(Writer, EveryHoldsLinesBackForItsPeriod) {
  zyk::test::log_capture capture;
  const auto line = [](int i) {
    vlog.every(std::chrono::milliseconds(100)).always("short %d\n", i);
    vlog.every(std::chrono::seconds(10)).always("long %d\n", i);
  };
  line(0);
  const auto let_through = std::chrono::steady_clock::now();  // the limiters' clock is this one
  line(1);
  EXPECT_EQ(capture.text(), "short 0\nlong 0\n");
  std::this_thread::sleep_until(let_through + std::chrono::milliseconds(100));
  line(2);
  EXPECT_EQ(capture.text(), "short 0\nlong 0\nshort 2 (1 more held back)\n");
}

TEST(Writer, ReplacedSinkRestoresTheStandardErrorStream) {
  { zyk::test::log_capture capture; }
  // Once the capture is destroyed, output must go back to stderr, where captured() can see it.
  EXPECT_EQ(captured([] { vlog.always("back on stderr\n"); }), "back on stderr\n");
}

}  // namespace

