// libhbq_receiver.so as a viewer loads it: by path with dlopen, through its four exports only,
// against in-process senders. The host here is the test: it registers windows, renders from
// inside frameReady or later from its own thread, or never, and counts every frameReady.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "receiver/plugin/hbq_receiver.h"
#include "receiver/tests/plugin_fake_sender.h"
#include "tests/support/eventually.h"

namespace {

namespace net = zyk::platform::net;
using plugin_test::fake_sender;
using plugin_test::stripe;

constexpr int W = 24, H = 10;  // every test frame's size

// The library's exports, found by name.
struct plugin_api {
  void* handle = nullptr;
  decltype(&HBQ_Startup) startup = nullptr;
  decltype(&HBQ_RenderFrame) render = nullptr;
  decltype(&HBQ_Shutdown) shutdown = nullptr;
  decltype(&HBQ_SetRgbShifts) set_rgb_shifts = nullptr;
};

plugin_api& api() {
  static plugin_api& a = *[] {
    auto* p = new plugin_api;
    p->handle = dlopen(HBQ_RECEIVER_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!p->handle) return p;
    p->startup = reinterpret_cast<decltype(&HBQ_Startup)>(dlsym(p->handle, "HBQ_Startup"));
    p->render = reinterpret_cast<decltype(&HBQ_RenderFrame)>(dlsym(p->handle, "HBQ_RenderFrame"));
    p->shutdown = reinterpret_cast<decltype(&HBQ_Shutdown)>(dlsym(p->handle, "HBQ_Shutdown"));
    p->set_rgb_shifts =
        reinterpret_cast<decltype(&HBQ_SetRgbShifts)>(dlsym(p->handle, "HBQ_SetRgbShifts"));
    return p;
  }();
  return a;
}

// How the host answers a window's frameReady.
enum class answer { inside, later, never };

struct host_window {
  answer how = answer::inside;
  std::vector<hbq_box> boxes{{0, 0, W, H}};
  int stride = W;
  std::vector<uint32_t> fb = std::vector<uint32_t>(size_t(W) * H, 0);
  int ready = 0;  // frameReady calls
};

// The host's windows, shared by the test thread and the library's painter thread.
struct host_state {
  std::mutex lock;
  std::condition_variable changed;
  std::map<uint64_t, host_window> windows;
  int wrong_callback_calls = 0;

  host_window& add(uint64_t id, answer how) {
    std::lock_guard<std::mutex> hold(lock);
    host_window& w = windows[id];
    w.how = how;
    return w;
  }
  int ready(uint64_t id) {
    std::lock_guard<std::mutex> hold(lock);
    return windows[id].ready;
  }
  bool wait_ready(uint64_t id, int n) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::milliseconds(plugin_test::kWaitMs),
                            [&] { return windows[id].ready >= n; });
  }
  // Renders the window into its framebuffer (cleared first) as the host does.
  void render(uint64_t id) {
    host_window* w;
    {
      std::lock_guard<std::mutex> hold(lock);
      w = &windows[id];  // map nodes stay put
    }
    std::fill(w->fb.begin(), w->fb.end(), 0);
    const hbq_region region{int32_t(w->boxes.size()), w->boxes.data()};
    api().render(id, w->fb.data(), w->stride, &region);
  }
};

host_state& host() {
  static host_state& h = *new host_state;
  return h;
}

void on_frame_ready(uint64_t id) {
  answer how;
  {
    std::lock_guard<std::mutex> hold(host().lock);
    how = host().windows[id].how;
  }
  if (how == answer::inside) host().render(id);
  {
    std::lock_guard<std::mutex> hold(host().lock);
    ++host().windows[id].ready;
  }
  host().changed.notify_all();
}

void wrong_frame_ready(uint64_t) {
  std::lock_guard<std::mutex> hold(host().lock);
  ++host().wrong_callback_calls;
}

bool start(uint64_t id, const fake_sender& s, hbq_frame_ready_fn cb = on_frame_ready) {
  const std::string text = s.text();
  return api().startup(id, "127.0.0.1", text.c_str(), int32_t(text.size()), cb);
}

// The frame as the host's framebuffer shows it: the stripe's rows top-down.
std::vector<uint32_t> shown(uint32_t seed) {
  const auto px = stripe(W, H, seed);
  std::vector<uint32_t> fb(px.size());
  for (int r = 0; r < H; ++r)
    std::copy_n(px.begin() + (H - 1 - r) * W, W, fb.begin() + r * W);
  return fb;
}

// A session still open when the program exits, ended only from an exit handler registered
// before libcrypto was first used, that is after OpenSSL's own exit-time clean-up: the server
// thread that checked the key then ends with the library torn down. Under LeakSanitizer, any
// per-thread libcrypto state it still held is reported as leaked.
fake_sender* g_open_at_exit = nullptr;
int g_threads_before_open = 0;  // the program's threads before that sender and its server

int thread_count() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  int n = 0;
  while (dirent* e = readdir(tasks)) n += e->d_name[0] != '.';
  closedir(tasks);
  return n;
}

// Ends the held session, then waits until the threads of the sender, the server and its session
// are gone, so that the leak check comes after the server thread's end.
void end_open_session_at_exit() {
  if (!g_open_at_exit) return;
  delete g_open_at_exit;  // returns once the viewer has closed the session's connection
  if (!zyk::test::eventually([] { return thread_count() <= g_threads_before_open; },
                             plugin_test::kWaitMs, std::chrono::milliseconds(10))) {
    std::fputs("threads of the held session still run at exit\n", stderr);
  }
}

[[maybe_unused]] const int g_exit_handler = std::atexit(end_open_session_at_exit);

struct Plugin : testing::Test {
  void SetUp() override { ASSERT_NE(api().handle, nullptr) << dlerror(); }
};

TEST_F(Plugin, ExportsExactlyFourNames) {
  EXPECT_NE(api().startup, nullptr);
  EXPECT_NE(api().render, nullptr);
  EXPECT_NE(api().shutdown, nullptr);
  EXPECT_NE(api().set_rgb_shifts, nullptr);
  for (const char* internal : {"_Z11hash_createv", "_ZN8Jrt_srvr5startEPKcS1_i",
                               "_Z15parse_sso_textPKcS0_m", "_Z6pluginv"}) {
    EXPECT_EQ(dlsym(api().handle, internal), nullptr) << internal;
  }
  api().set_rgb_shifts(16, 8, 0);  // ignored, harmless
}

// A setting the library cannot read costs its host nothing: one warning names the default that
// stands, and the session runs.
TEST_F(Plugin, UnreadableSettingWarnsOnceAndTheSessionRuns) {
  setenv("HBQ_SKIP_THRESHOLD", "abc", 1);
  fake_sender s("bad-setting", "k9");
  const uint64_t id = 0x1a1;
  host().add(id, answer::inside);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(start(id, s));
  ASSERT_TRUE(s.wait_sessions(1));
  ASSERT_TRUE(s.frame(uint32_t(id), 1, W, H, 5));
  const bool ready = host().wait_ready(id, 1);
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("HBQ_SKIP_THRESHOLD");
  ASSERT_TRUE(ready);
  const std::string warning =
      "\"abc\" is not a valid double; HBQ_SKIP_THRESHOLD keeps its default \"4\"\n";
  const size_t at = err.find(warning);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(warning, at + 1), std::string::npos) << "one warning";
}

TEST_F(Plugin, RendersInsideFrameReadyAndFromTheHostsThread) {
  fake_sender s("inside-later", "k1");
  const uint64_t inside = 0x101;
  // A handle with bit 31 set reaches the host sign-extended.
  const uint64_t later = 0xFFFFFFFF80000102ull;
  host().add(inside, answer::inside);
  host_window& l = host().add(later, answer::later);
  // Two boxes; the right one reaches past the image and the stride is wider than the image.
  l.stride = W + 8;
  l.fb.assign(size_t(l.stride) * H, 0);
  l.boxes = {{0, 0, 4, H}, {20, 2, 40, 5}};
  ASSERT_TRUE(start(inside, s));
  ASSERT_TRUE(start(later, s, wrong_frame_ready));  // only the first call's callback counts
  ASSERT_TRUE(s.wait_sessions(1));

  ASSERT_TRUE(s.frame(0x101, 1, W, H, 7));
  ASSERT_TRUE(host().wait_ready(inside, 1));
  EXPECT_EQ(host().windows[inside].fb, shown(7));

  ASSERT_TRUE(s.frame(0x80000102u, 1, W, H, 9));
  ASSERT_TRUE(host().wait_ready(later, 1));
  std::thread host_thread([&] { host().render(later); });
  host_thread.join();
  const auto want = shown(9);
  int written = 0;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < l.stride; ++x) {
      const bool in_box = x < 4 || (x >= 20 && x < W && y >= 2 && y < 5);
      const uint32_t got = l.fb[size_t(y) * l.stride + x];
      EXPECT_EQ(got, in_box ? want[size_t(y) * W + x] : 0u) << x << "," << y;
      written += got != 0;
    }
  }
  EXPECT_EQ(written, 4 * H + 4 * 3);
  EXPECT_EQ(s.sessions(), 1u) << "two windows of one sender share one server";
  EXPECT_EQ(host().wrong_callback_calls, 0);
}

// A sender that serves as many viewers as it can turns the server away after the key check (told
// so in its header, or by closing at once): the server joins again after its back-off and shows
// the sender's frames once a place is free.
struct full_case {
  const char* name;
  bool told;
  uint64_t window;
};
class FullSender : public testing::TestWithParam<full_case> {
  void SetUp() override { ASSERT_NE(api().handle, nullptr) << dlerror(); }
};

TEST_P(FullSender, IsJoinedAgainAndShownOnceAPlaceIsFree) {
  const full_case& c = GetParam();
  fake_sender s(std::string("full-") + c.name, "kf");
  s.refuse_next(1, c.told);
  host().add(c.window, answer::inside);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(start(c.window, s));
  const bool joined = s.wait_sessions(1);
  const bool shown_frame = joined && s.frame(uint32_t(c.window), 1, W, H, 11) &&
                           host().wait_ready(c.window, 1);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(joined) << err;
  ASSERT_TRUE(shown_frame);
  EXPECT_EQ(host().windows[c.window].fb, shown(11));
  EXPECT_EQ(s.refused(), 1);
  EXPECT_EQ(err.find("HBQ: the sender serves 32 viewers already\n") != std::string::npos, c.told)
      << err;
  EXPECT_NE(err.find("HBQ: no session with the sender yet; joining again in 1000 ms\n"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Plugin, FullSender,
                         testing::Values(full_case{"told", true, 0x1c1},
                                         full_case{"closed_at_once", false, 0x1c2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Plugin, TwoSendersGetTwoServers) {
  fake_sender a("sender-a", "ka"), b("sender-b", "kb");
  const uint64_t wa = 0x201, wb = 0x202;
  host().add(wa, answer::inside);
  host().add(wb, answer::inside);
  ASSERT_TRUE(start(wa, a));
  ASSERT_TRUE(start(wb, b));
  ASSERT_TRUE(a.wait_sessions(1));
  ASSERT_TRUE(b.wait_sessions(1));
  ASSERT_TRUE(a.frame(0x201, 1, W, H, 3));
  ASSERT_TRUE(b.frame(0x202, 1, W, H, 4));
  ASSERT_TRUE(host().wait_ready(wa, 1));
  ASSERT_TRUE(host().wait_ready(wb, 1));
  EXPECT_EQ(host().windows[wa].fb, shown(3));
  EXPECT_EQ(host().windows[wb].fb, shown(4));
  EXPECT_EQ(a.sessions(), 1u);
  EXPECT_EQ(b.sessions(), 1u);
}

TEST_F(Plugin, ShutdownParksTheWindowAndReregistrationTellsOnce) {
  fake_sender s("parking", "kp");
  const uint64_t parked = 0x301, marker = 0x302, unknown = 0x303;
  host().add(parked, answer::inside);
  host().add(marker, answer::inside);
  host().add(unknown, answer::inside);
  ASSERT_TRUE(start(parked, s));
  ASSERT_TRUE(start(marker, s));
  ASSERT_TRUE(s.wait_sessions(1));
  ASSERT_TRUE(s.frame(0x301, 1, W, H, 1));
  ASSERT_TRUE(host().wait_ready(parked, 1));

  api().shutdown(parked);
  ASSERT_TRUE(s.frame(0x301, 2, W, H, 2));
  ASSERT_TRUE(s.frame(0x301, 3, W, H, 3));
  ASSERT_TRUE(s.frame(0x303, 1, W, H, 4));  // a window the host has not registered yet
  // The painter swaps a session's frames in order: once the marker is announced, both frames of
  // the shut-down window have been swapped.
  ASSERT_TRUE(s.frame(0x302, 1, W, H, 5));
  ASSERT_TRUE(host().wait_ready(marker, 1));
  EXPECT_EQ(host().ready(parked), 1) << "no frameReady after HBQ_Shutdown";
  EXPECT_EQ(host().ready(unknown), 0);

  ASSERT_TRUE(start(parked, s));  // told of the newest parked image, from inside this call
  EXPECT_EQ(host().ready(parked), 2);
  EXPECT_EQ(host().windows[parked].fb, shown(3));
  ASSERT_TRUE(start(parked, s));  // already registered: nothing to tell
  EXPECT_EQ(host().ready(parked), 2);
  ASSERT_TRUE(start(unknown, s));
  EXPECT_EQ(host().ready(unknown), 1);
  EXPECT_EQ(host().windows[unknown].fb, shown(4));
}

TEST_F(Plugin, SenderVanishingMidFrameEndsOnlyItsSession) {
  fake_sender s("vanishing", "kv");
  const uint64_t id = 0x401;
  host().add(id, answer::inside);
  ASSERT_TRUE(start(id, s));
  ASSERT_TRUE(s.wait_sessions(1));
  ASSERT_TRUE(s.frame(0x401, 1, W, H, 6));
  ASSERT_TRUE(host().wait_ready(id, 1));
  ASSERT_TRUE(s.vanish_mid_frame(0x401, 2, W, H));
  ASSERT_TRUE(s.session_over());

  // The host goes on: its render finds nothing to draw, and nothing announces the window again.
  host().render(id);
  EXPECT_EQ(std::count(host().windows[id].fb.begin(), host().windows[id].fb.end(), 0u), W * H);
  api().shutdown(id);
  ASSERT_TRUE(start(id, s));
  EXPECT_EQ(host().ready(id), 1);

  // Other senders are still served.
  fake_sender next("after-vanishing", "kn");
  host().add(0x402, answer::inside);
  ASSERT_TRUE(start(0x402, next));
  ASSERT_TRUE(next.wait_sessions(1));
  ASSERT_TRUE(next.frame(0x402, 1, W, H, 8));
  ASSERT_TRUE(host().wait_ready(0x402, 1));
  EXPECT_EQ(host().windows[0x402].fb, shown(8));
}

TEST_F(Plugin, HostThatNeverRendersDoesNotStopThePainter) {
  fake_sender s("never", "kx");
  const uint64_t idle = 0x501, busy = 0x502;
  host().add(idle, answer::never);
  host().add(busy, answer::inside);
  ASSERT_TRUE(start(idle, s));
  ASSERT_TRUE(start(busy, s));
  ASSERT_TRUE(s.wait_sessions(1));
  constexpr int kFrames = 4;
  for (int f = 1; f <= kFrames; ++f) ASSERT_TRUE(s.frame(0x501, f, W, H, uint32_t(f)));
  ASSERT_TRUE(s.frame(0x502, 1, W, H, 11));
  // Every swap of the idle window was announced (each after the previous wait ran out), and the
  // other window's frame still came through.
  ASSERT_TRUE(host().wait_ready(busy, 1));
  EXPECT_EQ(host().ready(idle), kFrames);
  EXPECT_EQ(host().windows[busy].fb, shown(11));
  // A late render shows the newest frame.
  host().render(idle);
  EXPECT_EQ(host().windows[idle].fb, shown(kFrames));
}

TEST_F(Plugin, ServerThreadEndingAfterLibcryptoCleanupLeavesNothingBehind) {
  g_threads_before_open = thread_count();
  auto s = std::make_unique<fake_sender>("open-at-exit", "ke");
  const uint64_t id = 0x601;
  host().add(id, answer::inside);
  ASSERT_TRUE(start(id, *s));
  ASSERT_TRUE(s->wait_sessions(1));
  ASSERT_TRUE(s->frame(0x601, 1, W, H, 12));
  ASSERT_TRUE(host().wait_ready(id, 1));
  g_open_at_exit = s.release();  // its session ends at exit
}

}  // namespace
