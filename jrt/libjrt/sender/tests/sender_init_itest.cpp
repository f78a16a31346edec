// The sender's start-up inside an application it must never end: a codec library that cannot be
// loaded leaves the application without capture, a key that cannot be used leaves every viewer
// refused, a conference without a key is told; the call returns and the process goes on. Each
// case runs in a process of its own (start-up is once per process), which must end normally with
// exactly the lines expected.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "jrt/libjrt/jrt_config.h"
#include "jrt/libjrt/sender/frame_sender.h"

namespace {

// A connected pair's far end ends: the sender let it go without a byte.
bool refused_at_once(int (*bridge)(int)) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
  const int result = bridge(fds[0]);
  close(fds[0]);
  char byte;
  const bool nothing = recv(fds[1], &byte, 1, 0) == 0;
  close(fds[1]);
  return result == 1 && nothing;
}

class SenderInit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SenderInit, CodecThatCannotBeLoadedLeavesNoSenderAndTheProcessGoesOn) {
  EXPECT_EXIT(
      {
        setenv("HBQ_USE_RLE", "0", 1);
        sender_set_codec_libraries("zyk_no_such_codec", ZYK_TILES_LIBRARY);
        const int made = sender_init("app", 7300);
        std::exit(made == 0 && !process_frame_sender() && refused_at_once(bridge_sender) ? 0 : 3);
      },
      testing::ExitedWithCode(0),
      "^HBQ: LoadLibrary of libzyk_no_such_codec.so: error [0-9]+, ... \n"
      "HBQ: LoadLibrary of libzyk_no_such_codec.so: [0-9]+, aborting \n"
      "(HBQ: [^\n]*\n)?"
      "HBQ: Error: Compression failed to initialize\n"
      "HBQ: no capture: the frame sender has no codec; the application draws on\n$");
}

TEST_F(SenderInit, KeyThatCannotBeUsedRefusesEveryViewerAndNamesOnlyTheSetting) {
  EXPECT_EXIT(
      {
        setenv("HBQ_USE_RLE", "1", 1);
        setenv("HBQ_CONFERENCE_KEY", ("s3cr3t" + std::string(74, 'k')).c_str(), 1);
        sender_set_codec_libraries(nullptr, ZYK_TILES_LIBRARY);
        // No mini coordinator (port 0): a usable key would join the coordinator here.
        const int made = sender_init("app", 0);
        const bool ok = made == 1 && process_frame_sender() &&
                        process_frame_sender()->options().refuse_receivers &&
                        refused_at_once(bridge_sender) && refused_at_once(bridge_sender);
        std::exit(ok ? 0 : 3);
      },
      testing::ExitedWithCode(0),
      "^ERROR: .\\\\env:161: HBQ_CONFERENCE_KEY is 80 characters long\n"
      "Maximum length is 79\n"
      "HBQ: HBQ_CONFERENCE_KEY cannot be used as given: every viewer is refused until it is "
      "fixed\n$");
}

TEST_F(SenderInit, ConferenceWithoutKeyIsToldOnce) {
  EXPECT_EXIT(
      {
        setenv("HBQ_USE_RLE", "1", 1);
        setenv("HBQ_CONFERENCE_KEY", "<null>", 1);  // set, and empty
        setenv("HBQ_CONFERENCE_ID", "open-conf", 1);
        // The sender's thread joins a coordinator at a port that is held and never answers.
        const int held = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(held, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
          std::exit(4);
        }
        setenv("HBQ_COORDINATOR_PORT", std::to_string(ntohs(a.sin_port)).c_str(), 1);
        sender_set_codec_libraries(nullptr, ZYK_TILES_LIBRARY);
        const int made = sender_init("app", 0);
        std::exit(made == 1 && process_frame_sender() ? 0 : 3);
      },
      testing::ExitedWithCode(0),
      "^HBQ: conference open-conf has no key: any viewer that names it can watch \\(set "
      "HBQ_CONFERENCE_KEY to keep it closed\\)\n");
}

}  // namespace
