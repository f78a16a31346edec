// What a capture costs the application, counted by the interceptor itself (ZYK_TEST_CAPTURE_COUNTS
// prints its counts after every capture): no read-back and no X round trip per swap while nobody watches, and
// a receiver that joins while the program runs gets every frame from the next one on, whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "overload/tests/xvfb_suite.h"
#include "tests/e2e/gl/gl_e2e_support.h"
#include "tools/gltest/pattern.h"

namespace gl_e2e {
namespace {

// A few requests a program's set-up makes on the interceptor's connection (window checks, root
// size, title, the first buffer size), not per frame.
constexpr unsigned long long kSetUpRoundTrips = 16;

struct counts {
  unsigned long long captures = 0, real_swaps = 0, frames_read = 0, round_trips = 0;
  bool found = false;
};

counts counts_of(const std::string& log) {
  counts c;
  const size_t at = log.rfind("capture counts:");  // the last capture's
  if (at == std::string::npos) return c;
  c.found = sscanf(log.c_str() + at,
                   "capture counts: captures %llu real swaps %llu frames read %llu round trips %llu",
                   &c.captures, &c.real_swaps, &c.frames_read, &c.round_trips) == 4;
  return c;
}

// Whether f shows gltest's pattern of window 0 for its own frame number.
bool shows_pattern(const frame& f) {
  const int number = f.bgra[(size_t(f.width) / 2) * 4 + 2];
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      const uint8_t* p = f.bgra.data() + (size_t(y) * size_t(f.width) + size_t(x)) * 4;
      const gltest::rgb want = gltest::pattern(0, number, x, y, f.width, f.height);
      if (p[2] != want.r || p[1] != want.g || p[0] != want.b) return false;
    }
  }
  return true;
}

class CaptureCounts : public xvfb_suite<::testing::Test> {
 protected:
  static std::vector<std::string> env() {
    std::vector<std::string> e = gl_env(s_x->display());
    e.push_back("ZYK_TEST_CAPTURE_COUNTS=1");
    return e;
  }
};

TEST_F(CaptureCounts, NobodyWatchingReadsNothingAndAsksTheServerNothingPerSwap) {
  constexpr int kFrames = 40;
  child app = spawn({bin_dir() + "/gltest", "--frames", std::to_string(kFrames), "--delay-ms", "2"},
                    env(), -1, true);
  const std::string log = read_all(app.stderr_fd, 30000);
  const int status = wait_exit(app.pid, 30000);
  if (status < 0) kill_child(app.pid);
  EXPECT_EQ(status, 0);
  const counts c = counts_of(log);
  ASSERT_TRUE(c.found) << log;
  EXPECT_EQ(c.captures, unsigned(kFrames));
  EXPECT_EQ(c.real_swaps, unsigned(kFrames));
  EXPECT_EQ(c.frames_read, 0u);
  EXPECT_LE(c.round_trips, kSetUpRoundTrips);
}

// The receiver answers the sender only once the program has drawn: the frames before its
// admission are not read back; from the first one after it, every frame arrives whole and each
// read costs at most one round trip.
// The program's last frame, after which it makes no GL call at all, arrives too, whichever the
// read-back; only then does the test end the program.
// Left to itself, the interceptor times both ways on the first frames and says which it keeps.
struct readback_case {
  const char* name;
  const char* setting;  // ZYK_ASYNC_READBACK; null: chosen by timing
};

int number_of(const frame& f) { return f.bgra[(size_t(f.width) / 2) * 4 + 2]; }

void PrintTo(const readback_case& c, std::ostream* os) { *os << c.name; }

class CaptureCountsBothWays : public CaptureCounts,
                              public ::testing::WithParamInterface<readback_case> {};

TEST_P(CaptureCountsBothWays, AReceiverJoiningLateGetsEveryFrameWholeFromItsAdmissionOn) {
  constexpr int kFrames = 60;
  jrt_test::socket_pair pair = jrt_test::loopback_pair();
  std::vector<std::string> e = env();
  // Frames are checked one after the other: on a loaded machine a lagging receiver would have
  // frames skipped in interactive mode, so the program waits for it instead (without pacing).
  e.push_back("HBQ_INTERACT_MODE=0");
  e.push_back("HBQ_PACING_TIME=0");
  if (GetParam().setting) {
    e.push_back(std::string("ZYK_ASYNC_READBACK=") + GetParam().setting);
  } else {
    e.push_back("HBQ_VERBOSE=1");  // the choice is told in verbose mode
  }
  // A frame still being sent when a process ends is lost with it: the program holds until the
  // test has seen its last frame.
  child app = spawn({bin_dir() + "/gltest", "--frames", std::to_string(kFrames), "--delay-ms",
                     "10", "--hold-until-stdin-closes"},
                    e, pair.sender, true);
  close(pair.sender);  // no shutdown: the program holds the same connection
  std::string log;
  while (log.find("capture counts:") == std::string::npos) {  // its first swap
    const std::string line = read_all(app.stderr_fd, 30000, true);
    ASSERT_FALSE(line.empty()) << "no capture: " << log;
    log += line;
  }
  frame_collector collector(pair.receiver);
  const bool got_last = collector.collect_until(
      1, [](const frame& f) { return number_of(f) == kFrames; }, 60000);
  close(app.stdin_fd);
  collector.collect(1, 1 << 20, 60000);  // anything more, until the program's connection ends
  log += read_all(app.stderr_fd, 30000);
  const int status = wait_exit(app.pid, 30000);
  if (status < 0) kill_child(app.pid);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(got_last) << "the last frame arrives: " << collector.error();
  ASSERT_EQ(collector.frames().size(), 1u) << collector.error();

  const std::vector<frame>& frames = collector.frames().begin()->second;
  ASSERT_FALSE(frames.empty());
  int expected = number_of(frames.front());
  EXPECT_GT(expected, 1) << "the first frame went out before the receiver was admitted";
  for (const frame& f : frames) {
    const int number = number_of(f);
    EXPECT_EQ(number, expected++) << "frames arrive one after the other";
    EXPECT_TRUE(shows_pattern(f)) << "frame " << number;
  }
  EXPECT_EQ(expected - 1, kFrames) << "nothing after the last frame";
  if (!GetParam().setting) {
    const size_t at = log.find("read-back of context ");
    ASSERT_NE(at, std::string::npos) << "the choice is told";
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(" ms asynchronous, over 8 frames each"), std::string::npos) << line;
    printf("%s\n", line.c_str());
  }

  const counts c = counts_of(log);
  ASSERT_TRUE(c.found) << log;
  EXPECT_EQ(c.captures, unsigned(kFrames));
  EXPECT_EQ(c.real_swaps, 0u) << "a receiver was on its way";
  EXPECT_EQ(c.frames_read, frames.size()) << "every frame read reached the receiver";
  EXPECT_LE(c.round_trips, c.frames_read + kSetUpRoundTrips);
}

INSTANTIATE_TEST_SUITE_P(Readback, CaptureCountsBothWays,
                         ::testing::Values(readback_case{"chosen", nullptr},
                                           readback_case{"sync", "0"},
                                           readback_case{"async", "1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gl_e2e
