// End to end: unchanged GL programs under Xvfb with the interceptor preloaded; every captured
// frame reaches a receiver paired with the frame sender, in the planned stripes, with the
// program's pixels.
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <tuple>

#include "tests/e2e/gl/gl_e2e_support.h"
#include "tests/support/eventually.h"
#include "tests/support/test_receiver.h"
#include "tools/gltest/pattern.h"

namespace gl_e2e {
namespace {

// Every wait below ends at the event it waits for; this bound only ends a wait whose event never
// comes, past what a loaded machine needs (the test's time-out is the overall deadline).
constexpr int kEventMs = 180000;

xvfb* g_x = nullptr;

class GlCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_x = new xvfb; }
  static void TearDownTestSuite() {
    delete g_x;
    g_x = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(g_x && g_x->ok()) << "Xvfb did not start"; }
};

// Heights of the stripes of a window of height rows with 4 stripes and MCUs of 8 rows (the
// default 4:2:2 sampling).
std::vector<int32_t> planned_rows(int32_t height) {
  int32_t rows = (height + 3) / 4;
  if (rows > 8 && rows % 8 != 0) rows -= rows % 8;
  std::vector<int32_t> plan;
  for (int32_t done = 0; done < height; done += rows) plan.push_back(std::min(rows, height - done));
  return plan;
}

int window_index_of_width(int width) {
  for (int w = 0; w < 4; ++w) {
    if (gltest::window_width(w) == width) return w;
  }
  return -1;
}

// Empty when the frame shows gltest's pattern of window w for some frame number.
std::string pattern_mismatch(const frame& f, int w) {
  const int W = f.width, H = f.height;
  const int frame_number = f.bgra[(size_t(W) / 2) * 4 + 2];  // red of the bottom half
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const uint8_t* p = f.bgra.data() + (size_t(y) * size_t(W) + size_t(x)) * 4;
      const gltest::rgb want = gltest::pattern(w, frame_number, x, y, W, H);
      if (p[2] != want.r || p[1] != want.g || p[0] != want.b) {
        return "pixel (" + std::to_string(x) + "," + std::to_string(y) + ") of frame " +
               std::to_string(frame_number) + " is " + std::to_string(p[2]) + "/" +
               std::to_string(p[1]) + "/" + std::to_string(p[0]);
      }
    }
  }
  return {};
}

struct gltest_case {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  int windows;
};

std::ostream& operator<<(std::ostream& os, const gltest_case& c) { return os << c.name; }

// The read-back both ways: synchronous, and asynchronous (each frame handed on at the next
// capture, one frame late; the frames checked here are not the last of a burst).
enum class readback { sync, async };
void PrintTo(readback mode, std::ostream* os) {
  *os << (mode == readback::async ? "async" : "sync");
}

std::vector<std::string> gl_env_with(readback mode) {
  std::vector<std::string> env = gl_env(g_x->display());
  env.push_back(mode == readback::async ? "ZYK_ASYNC_READBACK=1" : "ZYK_ASYNC_READBACK=0");
  return env;
}

class GlTestForms : public GlCapture,
                    public ::testing::WithParamInterface<std::tuple<gltest_case, readback>> {};

TEST_P(GlTestForms, EveryFrameArrivesWithTheProgramsPixelsInPlannedStripes) {
  const gltest_case& c = std::get<0>(GetParam());
  jrt_test::socket_pair pair = jrt_test::loopback_pair();
  std::vector<std::string> argv = {bin_dir() + "/" + c.program, "--frames", "80", "--delay-ms",
                                   "15"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  child app = spawn(argv, gl_env_with(std::get<1>(GetParam())), pair.sender);
  close(pair.sender);  // no shutdown: the program holds the same connection

  frame_collector collector(pair.receiver);
  const bool collected = collector.collect(c.windows, 3, kEventMs);
  const int status = wait_exit(app.pid, kEventMs);
  if (status < 0) kill_child(app.pid);
  ASSERT_TRUE(collected) << collector.error();
  EXPECT_EQ(status, 0) << "gltest checks its own GL state after every capture";

  for (const auto& [window, frames] : collector.frames()) {
    for (const frame& f : frames) {
      const int w = window_index_of_width(f.width);
      ASSERT_GE(w, 0) << "frame of an unknown width " << f.width;
      ASSERT_EQ(f.height, gltest::window_height(w));
      EXPECT_EQ(f.stripe_rows, planned_rows(f.height));
      EXPECT_EQ(pattern_mismatch(f, w), "") << "window " << w;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    LoadingForms, GlTestForms,
    ::testing::Combine(::testing::Values(
        gltest_case{"direct", "gltest", {"--form", "direct"}, 1},
        gltest_case{"procaddr", "gltest", {"--form", "procaddr"}, 1},
        gltest_case{"dlopen", "gltest_dlopen", {"--form", "dlopen"}, 1},
        gltest_case{"glvnd", "gltest_glvnd", {"--form", "direct"}, 1},
        gltest_case{"glxwindow", "gltest", {"--form", "glxwindow"}, 1},
        gltest_case{"core_profile", "gltest", {"--form", "core"}, 1},
        gltest_case{"front_buffer", "gltest", {"--form", "direct", "--front"}, 1},
        gltest_case{"two_windows_two_threads", "gltest", {"--windows", "2", "--thread"}, 2}),
        ::testing::Values(readback::sync, readback::async)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == readback::async ? "_async" : "");
    });

TEST_F(GlCapture, GlxgearsIsCapturedInPlannedStripes) {
  jrt_test::socket_pair pair = jrt_test::loopback_pair();
  child app = spawn({"/usr/bin/glxgears"}, gl_env(g_x->display()), pair.sender);
  close(pair.sender);  // no shutdown: the program holds the same connection
  frame_collector collector(pair.receiver);
  const bool collected = collector.collect(1, 5, kEventMs);
  kill_child(app.pid);
  ASSERT_TRUE(collected) << collector.error();
  for (const auto& [window, frames] : collector.frames()) {
    for (const frame& f : frames) {
      EXPECT_EQ(f.width, 300);
      ASSERT_EQ(f.height, 300);
      EXPECT_EQ(f.stripe_rows, planned_rows(300));  // 72, 72, 72, 72, 12
      size_t lit = 0;
      for (size_t i = 0; i < f.bgra.size(); i += 4) lit += f.bgra[i] | f.bgra[i + 1] | f.bgra[i + 2] ? 1 : 0;
      EXPECT_GT(lit, f.bgra.size() / 4 / 20) << "the gears cover part of the window";
    }
  }
}

// A watched window that is unmapped sends no frames; the viewer is told once that it shows
// nothing, and frames come again, with the program's pixels, once it is mapped: whole, also to a
// viewer that keeps a window's visible region until another replaces it, and still whole there
// once the window has moved.
TEST_F(GlCapture, AWatchedWindowThatIsUnmappedIsToldToShowNothingUntilItIsMapped) {
  jrt_test::socket_pair pair = jrt_test::loopback_pair();
  child app = spawn({bin_dir() + "/gltest", "--forever", "--delay-ms", "15"},
                    gl_env(g_x->display()), pair.sender);
  close(pair.sender);  // no shutdown: the program holds the same connection
  frame_collector collector(pair.receiver);
  Display* dpy = XOpenDisplay(g_x->display().c_str());
  ASSERT_NE(dpy, nullptr);
  bool ok = collector.collect(1, 2, kEventMs);
  const int32_t window = ok ? collector.frames().begin()->first : 0;
  auto frames_of_window = [&] { return collector.frames().at(window).size(); };
  size_t frames_before = 0;
  if (ok) {
    XUnmapWindow(dpy, Window(window));
    XFlush(dpy);
    ok = collector.collect_while([&] { return collector.hidden().count(window) != 0; }, kEventMs);
    frames_before = frames_of_window();
  }
  if (ok) {
    XMapWindow(dpy, Window(window));
    XFlush(dpy);
    ok = collector.collect_while([&] { return frames_of_window() > frames_before; }, kEventMs);
  }
  int64_t shown_again = 0;
  if (ok) {
    const frame& again = collector.frames().at(window).back();
    shown_again = again.shown;
    EXPECT_EQ(again.shown, int64_t(again.width) * again.height) << "all of it shows again";
    // Moved once shown again: the frames at the new place show whole as well. A frame or two
    // may have been read before the server moved it.
    XMoveWindow(dpy, Window(window), 50, 40);
    XSync(dpy, False);
    const size_t frames_moved = frames_of_window() + 2;
    ok = collector.collect_while([&] { return frames_of_window() > frames_moved; }, kEventMs);
  }
  kill_child(app.pid);
  XCloseDisplay(dpy);
  ASSERT_TRUE(ok) << collector.error();
  EXPECT_EQ(collector.hidden().at(window), std::vector<size_t>{frames_before})
      << "told once, after the frames drawn while it was mapped";
  EXPECT_EQ(pattern_mismatch(collector.frames().at(window).back(), 0), "");
  const frame& moved = collector.frames().at(window).back();
  EXPECT_EQ(moved.shown, int64_t(moved.width) * moved.height)
      << "all of it shows after the move too (" << shown_again << " before it)";
}

// Read asynchronously, a window's frame waits in its context's buffer until the program next
// captures, flushes, finishes or leaves the context, or, when no GL call comes, until the
// interceptor hands it on by itself a moment later. Here gltest renders its windows in turn (the
// make-current to the second window sends the first one's last frame) and then holds, making no
// GL call at all, until the test has seen the last frame of both windows.
TEST_F(GlCapture, AsyncFrameThatClosesABurstReachesTheViewerWithoutAFurtherGlCall) {
  constexpr int kFrames = 20;
  jrt_test::socket_pair pair = jrt_test::loopback_pair();
  child app = spawn({bin_dir() + "/gltest", "--windows", "2", "--frames", std::to_string(kFrames),
                     "--delay-ms", "10", "--hold-until-stdin-closes"},
                    gl_env_with(readback::async), pair.sender, true);
  close(pair.sender);  // no shutdown: the program holds the same connection
  frame_collector collector(pair.receiver);
  auto number_of = [](const frame& f) { return int(f.bgra[(size_t(f.width) / 2) * 4 + 2]); };
  const bool got_last =
      collector.collect_until(2, [&](const frame& f) { return number_of(f) == kFrames; }, kEventMs);
  close(app.stdin_fd);
  const int status = wait_exit(app.pid, kEventMs);
  if (status < 0) kill_child(app.pid);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(got_last) << collector.error();
  ASSERT_EQ(collector.frames().size(), 2u);
  for (const auto& [window, frames] : collector.frames()) {
    const int w = window_index_of_width(frames.back().width);
    ASSERT_GE(w, 0);
    // A busy receiver may have frames skipped; those that come, come in order and whole.
    int previous = 0;
    for (const frame& f : frames) {
      EXPECT_GT(number_of(f), previous) << "window " << w << ": in order";
      previous = number_of(f);
      EXPECT_EQ(pattern_mismatch(f, w), "") << "window " << w;
    }
  }
}

// The back buffer of frame f as gltest --dump read it; empty when there is none.
frame dumped_frame(const std::string& dir, int f) {
  frame d;
  std::ifstream in(dir + "/" + std::to_string(f), std::ios::binary);
  int32_t header[2] = {0, 0};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return d;
  d.width = header[0];
  d.height = header[1];
  d.bgra.assign(std::istreambuf_iterator<char>(in), {});
  if (d.bgra.size() != size_t(d.width) * size_t(d.height) * 4) d.bgra.clear();
  return d;
}

// Fraction of the frame's pixels (colour only) equal to the back buffer's; 0 for another size.
double fraction_equal(const frame& got, const frame& want) {
  if (got.width != want.width || got.height != want.height || want.bgra.empty()) return 0;
  size_t equal = 0;
  const size_t pixels = size_t(got.width) * size_t(got.height);
  for (size_t i = 0; i < pixels; ++i) {
    equal += memcmp(&got.bgra[i * 4], &want.bgra[i * 4], 3) == 0 ? 1 : 0;
  }
  return double(equal) / double(pixels);
}

// A window that grows, shrinks and grows past its first size: the real swap never happens, yet
// every frame handed on is the program's back buffer at the window's size then (a frame drawn
// while the buffers still had the old size is not handed on).
class GlResize : public GlCapture, public ::testing::WithParamInterface<readback> {};

// With the asynchronous read-back, the frame read before a resize is handed on whole, at its own
// size, by the capture after it.
TEST_P(GlResize, WindowThatChangesSizeIsCapturedAsItsBackBuffer) {
  const std::string dump = ::testing::TempDir() + "gl_resize_" + std::to_string(getpid()) +
                           (GetParam() == readback::async ? "_async" : "");
  std::filesystem::create_directories(dump);
  const std::vector<std::pair<int, int>> sizes = {
      {gltest::window_width(0), gltest::window_height(0)}, {480, 360}, {160, 120}, {560, 400}};
  constexpr int kFramesPerSize = 12;
  jrt_test::socket_pair pair = jrt_test::loopback_pair();
  child app = spawn({bin_dir() + "/gltest", "--frames", std::to_string(kFramesPerSize * 4),
                     "--delay-ms", "15", "--resize-every", std::to_string(kFramesPerSize),
                     "--sizes", "480x360,160x120,560x400", "--dump", dump},
                    gl_env_with(GetParam()), pair.sender);
  close(pair.sender);  // no shutdown: the program holds the same connection
  frame_collector collector(pair.receiver);
  collector.collect(1, 1 << 20, kEventMs);  // every frame, until the program's connection ends
  const int status = wait_exit(app.pid, kEventMs);
  if (status < 0) kill_child(app.pid);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(collector.frames().size(), 1u) << collector.error();

  std::map<std::pair<int, int>, std::pair<int, double>> by_size;  // frames, sum of fractions
  for (const frame& f : collector.frames().begin()->second) {
    const int number = f.bgra[(size_t(f.width) / 2) * 4 + 2];  // red of the bottom half
    const double equal = fraction_equal(f, dumped_frame(dump, number));
    auto& entry = by_size[{f.width, f.height}];
    ++entry.first;
    entry.second += equal;
    EXPECT_EQ(equal, 1.0) << "frame " << number << " at " << f.width << "x" << f.height;
  }
  for (const auto& [wh, entry] : by_size) {
    printf("received %dx%d: %d frames, %.4f of the pixels equal to the back buffer\n", wh.first,
           wh.second, entry.first, entry.second / entry.first);
  }
  for (const auto& wh : sizes) {
    EXPECT_GT(by_size[wh].first, 0) << "no frame at " << wh.first << "x" << wh.second;
  }
  std::filesystem::remove_all(dump);
}

INSTANTIATE_TEST_SUITE_P(BothReadbacks, GlResize,
                         ::testing::Values(readback::sync, readback::async),
                         [](const auto& info) {
                           return std::string(info.param == readback::async ? "async" : "sync");
                         });

// The interceptor's window table holds 64 windows; the 65th and later are not captured, and
// their swaps reach the system's swap.
TEST_F(GlCapture, WindowsBeyondTheTableGoUncaptured) {
  jrt_test::socket_pair pair = jrt_test::loopback_pair();
  child app = spawn({bin_dir() + "/gltest", "--windows", "66", "--frames", "3", "--delay-ms", "5",
                     "--hold-until-stdin-closes"},
                    gl_env(g_x->display()), pair.sender, true);
  close(pair.sender);  // no shutdown: the program holds the same connection
  frame_collector collector(pair.receiver);
  const bool collected = collector.collect(64, 1, kEventMs);
  close(app.stdin_fd);  // the program ends once it has drawn every window
  const int status = wait_exit(app.pid, kEventMs);
  if (status < 0) kill_child(app.pid);
  ASSERT_TRUE(collected) << collector.error();
  EXPECT_EQ(status, 0);
  // Fixed window, for what must not happen (a 65th window's frame); it ends early with the
  // program's connection.
  constexpr int kNoMoreWindowsMs = 3000;
  collector.collect(65, 1, kNoMoreWindowsMs);
  EXPECT_EQ(collector.frames().size(), 64u);
  EXPECT_NE(read_all(app.stderr_fd, 2000).find("window table full"), std::string::npos);
}

// The window on the host's screen shows the frame only through host redraw (the real swap is not
// performed).
TEST_F(GlCapture, HostRedrawShowsTheFrameOnTheHostWindow) {
  for (bool host_show : {false, true}) {
    SCOPED_TRACE(host_show ? "host redraw on" : "host redraw off");
    jrt_test::socket_pair pair = jrt_test::loopback_pair();
    std::vector<std::string> env = gl_env(g_x->display());
    env.push_back(std::string("HBQ_HOST_SHOW_PIXELS=") + (host_show ? "1" : "0"));
    child app = spawn({bin_dir() + "/gltest", "--frames", "30", "--hold-until-stdin-closes"},
                      env, pair.sender, true);
    close(pair.sender);  // no shutdown: the program holds the same connection
    frame_collector collector(pair.receiver);
    ASSERT_TRUE(collector.collect(1, 3, kEventMs)) << collector.error();
    // After its last frame the program holds; the window then shows frame 30 or nothing.
    ASSERT_EQ(read_all(app.stdout_fd, kEventMs, true), "holding\n");
    const int32_t window = collector.frames().begin()->first;
    frame shown;
    shown.width = gltest::window_width(0);
    shown.height = gltest::window_height(0);
    ASSERT_TRUE(window_image(g_x->display(), uint32_t(window), shown.width, shown.height,
                             &shown.bgra));
    kill_child(app.pid);
    if (host_show) {
      EXPECT_EQ(pattern_mismatch(shown, 0), "");
      EXPECT_EQ(shown.bgra[(size_t(shown.width) / 2) * 4 + 2], 30) << "the last frame";
    } else {
      EXPECT_NE(pattern_mismatch(shown, 0), "");
    }
  }
}

// The dashboard's commands reach the live settings: opcode 4 turns host redraw on, and the exit
// opcode ends the application with status 20.
TEST_F(GlCapture, DashboardCommandsChangeLiveSettingsAndExitEndsTheApplication) {
  child dashboard = spawn({bin_dir() + "/zyk_dashboard", "0", "4:1", "half:6:30", "wait", "18:2"},
                          {}, -1, true);
  const std::string port = read_all(dashboard.stdout_fd, kEventMs, true);
  ASSERT_FALSE(port.empty());
  std::vector<std::string> env = gl_env(g_x->display());
  env.push_back("HBQ_PORT=" + port.substr(0, port.size() - 1));
  child app = spawn({bin_dir() + "/gltest", "--forever"}, env);

  // Host redraw was off at start-up; the dashboard turns it on.
  const bool shown = zyk::test::eventually(
      [&] {
        frame image;
        image.width = gltest::window_width(0);
        image.height = gltest::window_height(0);
        const uint32_t target = topmost_window(g_x->display());  // gltest's only window
        return target &&
               window_image(g_x->display(), target, image.width, image.height, &image.bgra) &&
               pattern_mismatch(image, 0).empty();
      },
      kEventMs, std::chrono::milliseconds(200));
  EXPECT_TRUE(shown) << "opcode 4 turned host redraw on";
  ASSERT_EQ(write(dashboard.stdin_fd, "\n", 1), 1);  // now the exit command
  const int status = wait_exit(app.pid, kEventMs);
  if (status < 0) kill_child(app.pid);
  EXPECT_EQ(status, 20);
  EXPECT_EQ(wait_exit(dashboard.pid, kEventMs), 0) << "every command was sent";
}

// Settings the interceptor cannot read end nothing: each warns once, its default stands (four
// stripes), and the program's frames arrive. The test setting that serves them on the inherited
// socket is named once too.
TEST_F(GlCapture, UnreadableSettingsWarnOnceAndTheProgramRuns) {
  jrt_test::socket_pair pair = jrt_test::loopback_pair();
  std::vector<std::string> env = gl_env(g_x->display());
  env.push_back("HBQ_SKIP_THRESHOLD=abc");
  env.push_back("HBQ_STRIPES=four");
  child app = spawn({bin_dir() + "/gltest", "--frames", "20", "--delay-ms", "15"}, env,
                    pair.sender, true);
  close(pair.sender);  // no shutdown: the program holds the same connection
  frame_collector collector(pair.receiver);
  const bool collected = collector.collect(1, 3, 30000);
  const int status = wait_exit(app.pid, 30000);
  if (status < 0) kill_child(app.pid);
  ASSERT_TRUE(collected) << collector.error();
  EXPECT_EQ(status, 0);
  for (const frame& f : collector.frames().begin()->second) {
    EXPECT_EQ(f.stripe_rows, planned_rows(f.height));
  }
  const std::string err = read_all(app.stderr_fd, 5000);
  for (const std::string warning :
       {"HBQ_STRIPES \"four\" is not a number; HBQ_STRIPES keeps its default \"4\"\n",
        "\"abc\" is not a valid double; HBQ_SKIP_THRESHOLD keeps its default \"4\"\n",
        "HBQ: ZYK_TEST_BRIDGE_FD is set: frames go to one receiver on inherited socket "}) {
    const size_t at = err.find(warning);
    EXPECT_NE(at, std::string::npos) << err;
    if (at != std::string::npos) {
      EXPECT_EQ(err.find(warning, at + 1), std::string::npos) << err;
    }
  }
}

// glxinfo makes single-buffered, core-profile and OpenGL ES contexts and destroys each window
// while its context is still current: under the interceptor it prints what it prints alone and
// ends as well, and the interceptor says nothing that reads as an error.
TEST_F(GlCapture, GlxinfoRunsAsItDoesAlone) {
  std::string err;
  auto run = [&err](bool preload, int* status) {
    child c = spawn({"/usr/bin/glxinfo", "-B"}, gl_env(g_x->display(), preload), -1, true);
    std::string out = read_all(c.stdout_fd, 30000);
    err = read_all(c.stderr_fd, 30000);
    *status = wait_exit(c.pid, 30000);
    if (*status < 0) kill_child(c.pid);
    close(c.stdout_fd);
    close(c.stderr_fd);
    close(c.stdin_fd);
    return out;
  };
  int alone_status = -1, intercepted_status = -1;
  const std::string alone = run(false, &alone_status);
  const std::string intercepted = run(true, &intercepted_status);
  ASSERT_EQ(alone_status, 0);
  EXPECT_NE(alone.find("OpenGL version string"), std::string::npos);
  EXPECT_EQ(intercepted_status, 0);
  EXPECT_EQ(intercepted, alone);
  EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
}

// A process that never loads GL runs none of the interceptor's start-up: with the debugger wait
// set, start-up would never return.
TEST_F(GlCapture, ProcessWithoutGlStaysInert) {
  std::vector<std::string> env = preload_env();
  env.push_back("HBQ_DEBUG_WAIT=1");
  env.push_back("HBQ_VERBOSE=1");
  child plain = spawn({"/bin/sh", "-c", "echo ok"}, env, -1, true);
  const int status = wait_exit(plain.pid, kEventMs);
  if (status < 0) kill_child(plain.pid);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_all(plain.stdout_fd, 1000), "ok\n");
  EXPECT_EQ(read_all(plain.stderr_fd, 1000), "");

  // The same setting does stop a GL program at start-up.
  std::vector<std::string> gl = gl_env(g_x->display());
  gl.push_back("HBQ_DEBUG_WAIT=1");
  child app = spawn({bin_dir() + "/gltest", "--frames", "1"}, gl, -1, true);
  constexpr int kStaysWaitingMs = 1500;  // fixed window, for what must not happen (an exit)
  EXPECT_EQ(wait_exit(app.pid, kStaysWaitingMs), -1);
  kill_child(app.pid);
  EXPECT_NE(read_all(app.stderr_fd, 1000).find("Waiting for debugger"), std::string::npos);
}

}  // namespace
}  // namespace gl_e2e
