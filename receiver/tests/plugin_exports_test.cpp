// The exports' own rules: the fence between HBQ_Shutdown and frameReady (once HBQ_Shutdown has
// returned, no frameReady for the window runs, also when one was already running), and the bound
// on servers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/tests/log_capture.h"
#include "platform/net.h"
#include "receiver/plugin/hbq_receiver.h"
#include "receiver/plugin/jrt_srvr.h"
#include "receiver/plugin/plugin_backend.h"
#include "receiver/tests/plugin_fake_sender.h"

namespace {

constexpr int64_t kWindow = 0x61;

// A frameReady that holds the painter until the test lets it go.
struct blocking_host {
  std::mutex lock;
  std::condition_variable changed;
  int calls = 0;
  bool inside = false;
  bool release = false;
};
blocking_host g_host;

void hold_in_frame_ready(uint64_t) {
  std::unique_lock<std::mutex> hold(g_host.lock);
  ++g_host.calls;
  g_host.inside = true;
  g_host.changed.notify_all();
  g_host.changed.wait(hold, [] { return g_host.release; });
  g_host.inside = false;
}

struct Fence : testing::Test {
  void SetUp() override {
    plugin().registered_windows = {kWindow};
    plugin().parked_windows.clear();
    plugin().frame_ready_fn = hold_in_frame_ready;
    g_host.calls = 0;
    g_host.release = false;
  }
  bool wait_inside() {
    std::unique_lock<std::mutex> hold(g_host.lock);
    return g_host.changed.wait_for(hold, std::chrono::seconds(10), [] { return g_host.inside; });
  }
  void let_go() {
    std::lock_guard<std::mutex> hold(g_host.lock);
    g_host.release = true;
    g_host.changed.notify_all();
  }
  // Runs `end` on a thread while frameReady is held; it must not return before frameReady does.
  void check_fenced(std::function<void()> end) {
    std::thread painter([] { EXPECT_TRUE(announce_frame(kWindow, false, nullptr)); });
    ASSERT_TRUE(wait_inside());
    std::atomic<bool> returned{false};
    std::thread viewer([&] {
      end();
      returned = true;
    });
    // The end has begun once the window is no longer registered; it must still wait.
    for (;;) {
      std::lock_guard<Mutex> hold(plugin().startup_lock);
      if (!plugin().registered_windows.count(kWindow)) break;
    }
    EXPECT_FALSE(returned);
    let_go();
    painter.join();
    viewer.join();
    EXPECT_TRUE(returned);
  }
};

TEST_F(Fence, ShutdownWaitsForARunningFrameReadyAndNoneStartsAfter) {
  zyk::test::log_capture quiet;
  check_fenced([] { HBQ_Shutdown(uint64_t(kWindow)); });
  EXPECT_FALSE(announce_frame(kWindow, false, nullptr));
  EXPECT_EQ(g_host.calls, 1);
}

// A mini coordinator that hangs up on every viewer: each server's join fails at once and its
// protocol thread ends.
struct hang_up_listener {
  int fd = zyk::platform::net::tcp_socket();
  int port = 0;
  std::mutex lock;
  std::condition_variable changed;
  int accepted = 0;
  std::thread loop;
  hang_up_listener() {
    namespace net = zyk::platform::net;
    in_addr loopback{htonl(INADDR_LOOPBACK)};
    net::bind_port(fd, 0, &loopback);
    net::listen_on(fd, 128);
    sockaddr_in at{};
    net::local_address(fd, &at);
    port = ntohs(at.sin_port);
    loop = std::thread([this] {
      for (int s; (s = zyk::platform::net::accept_socket(fd)) >= 0;) {
        zyk::platform::net::close_socket(s);
        std::lock_guard<std::mutex> hold(lock);
        ++accepted;
        changed.notify_all();
      }
    });
  }
  // Every server has been hung up on, so none is left retrying once the listener goes.
  bool wait_accepted(int n) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(30), [&] { return accepted >= n; });
  }
  ~hang_up_listener() {
    zyk::platform::net::shutdown_socket(fd);
    loop.join();
    zyk::platform::net::close_socket(fd);
  }
};

TEST(Servers, DistinctTextsBeyondTheBoundGetNoServer) {
  hang_up_listener mini;
  constexpr int kBound = 64;
  zyk::test::log_capture capture;
  for (int i = 0; i <= kBound; ++i) {
    const std::string text = "SingleSignOnbound" + std::to_string(i) + ":k%" +
                             std::to_string(mini.port);
    EXPECT_TRUE(HBQ_Startup(uint64_t(0x700 + i), "127.0.0.1", text.data(),
                            int32_t(text.size()), nullptr));
  }
  const std::string said = capture.text();
  EXPECT_NE(said.find("HBQ: 64 senders already served; no server for another one\n"),
            std::string::npos);
  size_t made = 0;
  for (size_t at = 0; (at = said.find("made new Jrt_srvr", at)) != std::string::npos; ++at) ++made;
  EXPECT_EQ(made, size_t(kBound));
  EXPECT_TRUE(mini.wait_accepted(kBound));
  // Servers that still join and that no registered window needs retire.
  for (int i = 0; i <= kBound; ++i) HBQ_Shutdown(uint64_t(0x700 + i));
  EXPECT_TRUE(plugin_wait_server_count(0, plugin_test::kWaitMs));
}

// A join that fails (here: the sender's mini coordinator hangs up, as when every handshake place
// is held) is tried again with back-off until the sender answers.
TEST(Servers, AFailedJoinIsTriedAgainUntilTheSenderAnswers) {
  Jrt_srvr::set_rejoin_delays(10, 40);
  auto sender = std::make_unique<plugin_test::fake_sender>("rejoin", "kr");
  sender->hang_up_next(3);
  const std::string text = sender->text();
  zyk::test::log_capture capture;
  EXPECT_TRUE(HBQ_Startup(0x7A0, "127.0.0.1", text.data(), int32_t(text.size()), nullptr));
  const bool paired = sender->wait_sessions(1);
  const int hung_up = sender->hung_up();
  sender.reset();  // the application ends: its session is over and the server retires
  const bool retired = plugin_wait_server_count(0, plugin_test::kWaitMs);
  const std::string said = capture.text();
  Jrt_srvr::set_rejoin_delays(0, 0);
  HBQ_Shutdown(0x7A0);
  EXPECT_TRUE(paired);
  EXPECT_EQ(hung_up, 3);
  EXPECT_TRUE(retired);
  EXPECT_NE(said.find("HBQ: no session with the sender yet; joining again in 20 ms\n"),
            std::string::npos);
}

// An application restarted again and again is shown each time: the server of a sender that has
// gone retires (once "64 senders already served" refused the 65th restart).
TEST(Servers, TheServerOfASenderThatHasGoneRetires) {
  constexpr int kRestarts = 70;
  zyk::test::log_capture capture;
  int paired = 0;
  bool all_retired = true;
  for (int i = 0; i < kRestarts; ++i) {
    auto sender = std::make_unique<plugin_test::fake_sender>("restart" + std::to_string(i), "k");
    const std::string text = sender->text();
    HBQ_Startup(0x7B0, "127.0.0.1", text.data(), int32_t(text.size()), nullptr);
    if (!sender->wait_sessions(1)) break;
    ++paired;
    sender.reset();
    if (!plugin_wait_server_count(0, plugin_test::kWaitMs)) {
      all_retired = false;
      break;
    }
  }
  const std::string said = capture.text();
  HBQ_Shutdown(0x7B0);
  EXPECT_EQ(paired, kRestarts);
  EXPECT_TRUE(all_retired);
  EXPECT_EQ(said.find("senders already served"), std::string::npos);
}

}  // namespace
