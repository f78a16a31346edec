// hbq_viewer joins again, within its wait, when a session ends in its set-up: a sender that
// serves as many viewers as it can turns it away after the key check (telling it so, or closing
// at once, as a sender that knows no such word does). Once a place is free it paints the frame.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/tests/plugin_fake_sender.h"

extern char** environ;

namespace {

constexpr int32_t kWindow = 0x501, kWidth = 24, kHeight = 10;

std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct rejoin_case {
  const char* name;
  bool told;
  int refusals;
};

class ViewerRejoin : public testing::TestWithParam<rejoin_case> {};

TEST_P(ViewerRejoin, PaintsOnceAPlaceIsFree) {
  const rejoin_case& c = GetParam();
  plugin_test::fake_sender sender(std::string("viewer-") + c.name, "kv");
  sender.refuse_next(c.refusals, c.told);
  const std::string out = testing::TempDir() + "viewer-rejoin-" + c.name + ".out";
  const std::string err = testing::TempDir() + "viewer-rejoin-" + c.name + ".err";
  // The first frame ends the viewer; its session and wait bounds only end one that never comes.
  std::vector<std::string> args = {HBQ_VIEWER, "--sso", sender.text(), "--host", "127.0.0.1",
                                   "--frames", "1", "--seconds", "300", "--wait", "300"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t viewer = -1;
  ASSERT_EQ(posix_spawn(&viewer, HBQ_VIEWER, &files, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&files);

  const bool joined = sender.wait_sessions(1);
  if (joined) {
    // The window's geometry (the sender's screen, here the window alone), then its frame.
    jrt_msg_hdr geometry;
    geometry.type = JRT_WINDOW_GEOMETRY;
    geometry.window = kWindow;
    geometry.frame = 1;
    geometry.w = kWidth;
    geometry.h = kHeight;
    const auto bytes = jrt_encoded(geometry);
    sender.send_bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    sender.frame(kWindow, 1, kWidth, kHeight, 3);
  }
  int status = -1;
  if (!joined) kill(viewer, SIGTERM);
  waitpid(viewer, &status, 0);
  const std::string said = contents(err);
  EXPECT_TRUE(joined) << said;
  EXPECT_EQ(sender.refused(), c.refusals);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_NE(contents(out).find("frames painted 1,"), std::string::npos) << contents(out);
  EXPECT_EQ(said.find("HBQ: the sender serves 32 viewers already") != std::string::npos, c.told)
      << said;
  unlink(out.c_str());
  unlink(err.c_str());
}

INSTANTIATE_TEST_SUITE_P(Viewer, ViewerRejoin,
                         testing::Values(rejoin_case{"told", true, 2},
                                         rejoin_case{"closed_at_once", false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
