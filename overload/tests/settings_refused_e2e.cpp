// Settings the sender cannot use as given, in an unchanged GL program: the program draws every
// frame to the end and exits normally; only what the setting guards is off (every viewer, or
// single sign-on), with the system's text and one line saying so, and a key never in any output.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "overload/tests/xvfb_suite.h"
#include "tests/e2e/gl/gl_e2e_support.h"

namespace gl_e2e {
namespace {

constexpr int kFrames = 20;
const std::string kLongKey = "s3cr3t" + std::string(74, 'k');  // 80 characters: one too many

struct refused_case {
  const char* name;
  std::vector<std::string> env;
  std::vector<std::string> lines;  // each printed
  bool viewer_served;              // a viewer on the test bridge gets frames
};

void PrintTo(const refused_case& c, std::ostream* os) { *os << c.name; }

class SettingsRefused : public xvfb_suite<::testing::TestWithParam<refused_case>> {};

unsigned long long real_swaps_of(const std::string& log) {
  const size_t at = log.rfind("capture counts:");
  unsigned long long captures = 0, real_swaps = 0;
  if (at == std::string::npos ||
      sscanf(log.c_str() + at, "capture counts: captures %llu real swaps %llu", &captures,
             &real_swaps) != 2) {
    return 0;
  }
  return captures == unsigned(kFrames) ? real_swaps : 0;
}

TEST_P(SettingsRefused, TheProgramDrawsOnAndOnlyWhatTheSettingGuardsIsOff) {
  const refused_case& c = GetParam();
  std::vector<std::string> env = gl_env(s_x->display());
  env.push_back("ZYK_TEST_CAPTURE_COUNTS=1");
  env.push_back("HBQ_INTERACT_MODE=0");  // the viewer gets every frame
  for (const std::string& e : c.env) env.push_back(e);
  jrt_test::socket_pair pair = jrt_test::loopback_pair();
  child app = spawn({bin_dir() + "/gltest", "--frames", std::to_string(kFrames), "--delay-ms",
                     "5", "--hold-until-stdin-closes"},
                    env, pair.sender, true);
  close(pair.sender);
  bool served = false;
  std::string viewer_error;
  if (c.viewer_served) {
    frame_collector viewer(pair.receiver);
    served = viewer.collect(1, 1, 60000);
    viewer_error = viewer.error();
  } else {
    // Refused at the program's first capture: the sender's end closes before it sent a byte.
    pollfd p{pair.receiver, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1) << "the viewer hears nothing";
    char byte;
    EXPECT_EQ(read(pair.receiver, &byte, 1), 0) << "the viewer is refused";
  }
  std::string log;
  while (log.find("capture counts: captures " + std::to_string(kFrames) + " ") ==
         std::string::npos) {
    const std::string line = read_all(app.stderr_fd, 60000, true);
    if (line.empty()) break;
    log += line;
  }
  close(app.stdin_fd);
  log += read_all(app.stderr_fd, 30000);
  const int status = wait_exit(app.pid, 30000);
  if (status < 0) kill_child(app.pid);
  close(pair.receiver);

  EXPECT_EQ(status, 0) << log;
  EXPECT_EQ(served, c.viewer_served) << viewer_error;
  if (!c.viewer_served) {
    EXPECT_GT(real_swaps_of(log), 0u) << "the program's frames reach its window: " << log;
  }
  for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << "a key is never printed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsRefused,
    ::testing::Values(
        refused_case{"KeyTooLong",
                     {"HBQ_CONFERENCE_KEY=" + kLongKey},
                     {"ERROR: .\\env:161: HBQ_CONFERENCE_KEY is 80 characters long\n"
                      "Maximum length is 79\n",
                      "HBQ: HBQ_CONFERENCE_KEY cannot be used as given: every viewer is refused "
                      "until it is fixed\n"},
                     false},
        refused_case{"SuppliedIdWithColon",
                     {"HBQ_USE_SUPPLIED_CONFERENCE_ID=1", "HBQ_CONFERENCE_ID=team:1",
                      "HBQ_CONFERENCE_KEY=s3cr3t"},
                     {"HBQ: HBQ_CONFERENCE_ID must not contain ':' or '%': single sign-on could "
                      "not tell where it ends\n",
                      "HBQ: single sign-on is off; the sender joins the coordinator\n"},
                     true},
        refused_case{"KeyWithPercent",
                     {"HBQ_CONFERENCE_KEY=s3cr3t%1"},
                     {"HBQ: HBQ_CONFERENCE_KEY must not contain '%': single sign-on could not "
                      "tell where it ends\n",
                      "HBQ: single sign-on is off; the sender joins the coordinator\n"},
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gl_e2e
