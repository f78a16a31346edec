// End to end: a watched window unmapped and mapped again, over and over, under Xvfb with the
// interceptor preloaded, to a viewer that keeps the window's last visible region. The program
// draws as fast as it can, also while the window is unmapped.
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "overload/tests/xvfb_suite.h"
#include "tests/e2e/gl/gl_e2e_support.h"
#include "tests/support/test_receiver.h"

namespace gl_e2e {
namespace {

// Every wait below ends at the event it waits for; this bound only ends a wait whose event never
// comes, past what a loaded machine needs (the test's time-out is the overall deadline).
constexpr int kEventMs = 180000;
constexpr int kCycles = 8;
// Swaps the program makes while its window is unmapped, each cycle.
constexpr long kSwapsUnmapped = 300;

// The program's capture count lines (one per swap it makes, and one per frame the read-back's
// worker hands on), read as they come on a thread of their own, so that the program never waits
// on a full pipe. The program is killed first: the reader then sees the end of its output.
class capture_counter {
 public:
  explicit capture_counter(int fd) : m_fd(fd), m_reader([this] { read(); }) {}
  ~capture_counter() {
    m_reader.join();
    close(m_fd);
  }
  long count() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_captures;
  }
  // True once count() has reached n; false after timeout_ms or at the end of the output.
  bool wait_for(long n, int timeout_ms) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                              [&] { return m_captures >= n || m_ended; }) &&
           m_captures >= n;
  }

 private:
  void read() {
    std::string pending;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
      if (n <= 0) break;
      pending.append(chunk, size_t(n));
      long lines = 0;
      for (size_t at; (at = pending.find('\n')) != std::string::npos; pending.erase(0, at + 1)) {
        if (pending.substr(0, at).find("capture counts:") != std::string::npos) ++lines;
      }
      std::lock_guard<std::mutex> hold(m_lock);
      m_captures += lines;
      m_changed.notify_all();
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_ended = true;
    m_changed.notify_all();
  }

  const int m_fd;
  std::mutex m_lock;
  std::condition_variable m_changed;
  long m_captures = 0;
  bool m_ended = false;
  std::thread m_reader;
};

class GlMapAgain : public xvfb_suite<::testing::TestWithParam<const char*>> {};

// Each time the window is mapped again its frames come back, whole, after the one word that it
// shows nothing. The time from each map to its first frame is printed: frames drawn while
// unmapped must not hold it back.
TEST_P(GlMapAgain, FramesComeBackWholeAfterEveryMap) {
  jrt_test::socket_pair pair = jrt_test::loopback_pair();
  std::vector<std::string> env = gl_env(s_x->display());
  env.push_back(std::string("ZYK_ASYNC_READBACK=") + GetParam());
  env.push_back("ZYK_TEST_CAPTURE_COUNTS=1");
  child app = spawn({"/usr/bin/glxgears", "-geometry", "1280x1024"}, env, pair.sender, true);
  close(pair.sender);  // no shutdown: the program holds the same connection
  capture_counter captures(app.stderr_fd);
  struct stop_app {
    const child& app;
    ~stop_app() {
      kill_child(app.pid);
      close(app.stdin_fd);
      close(app.stdout_fd);
    }
  } stop{app};
  frame_collector collector(pair.receiver);
  Display* dpy = XOpenDisplay(s_x->display().c_str());
  ASSERT_NE(dpy, nullptr);
  bool ok = collector.collect(1, 2, kEventMs);
  const int32_t window = ok ? collector.frames().begin()->first : 0;
  auto frames_of_window = [&] { return collector.frames().at(window).size(); };
  auto words_hidden = [&] {
    return collector.hidden().count(window) ? collector.hidden().at(window).size() : 0;
  };
  std::vector<size_t> hidden_after;  // frames before each word that it shows nothing
  std::string ms_to_frame;
  for (int cycle = 0; ok && cycle < kCycles; ++cycle) {
    XUnmapWindow(dpy, Window(window));
    XFlush(dpy);
    const size_t words = words_hidden();
    ok = collector.collect_while([&] { return words_hidden() > words; }, kEventMs);
    hidden_after.push_back(frames_of_window());
    // The program goes on drawing, unseen.
    if (ok) ok = captures.wait_for(captures.count() + kSwapsUnmapped, kEventMs);
    const size_t frames_before = frames_of_window();
    const auto mapped = std::chrono::steady_clock::now();
    XMapWindow(dpy, Window(window));
    XFlush(dpy);
    if (ok) {
      ok = collector.collect_while([&] { return frames_of_window() > frames_before; }, kEventMs);
    }
    if (!ok) break;
    const frame& again = collector.frames().at(window).back();
    EXPECT_EQ(again.shown, int64_t(again.width) * again.height) << "cycle " << cycle;
    char figure[32];
    snprintf(figure, sizeof figure, " %.0f",
             std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - mapped)
                 .count());
    ms_to_frame += figure;
  }
  XCloseDisplay(dpy);
  ASSERT_TRUE(ok) << collector.error();
  printf("ms from each map to its first frame:%s\n", ms_to_frame.c_str());
  EXPECT_EQ(collector.hidden().at(window), hidden_after) << "one word each time it was unmapped";
}

INSTANTIATE_TEST_SUITE_P(BothReadbacks, GlMapAgain, ::testing::Values("0", "1"),
                         [](const auto& info) {
                           return std::string(info.param[0] == '1' ? "async" : "sync");
                         });

}  // namespace
}  // namespace gl_e2e
