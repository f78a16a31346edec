// Helpers of the GL end-to-end tests: an Xvfb of their own, programs started with the
// interceptor preloaded, and a receiver that collects whole captured frames.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_receiver.h"

namespace gl_e2e {

// Xvfb on a free display (-displayfd), stopped by pid.
class xvfb {
 public:
  xvfb();
  ~xvfb();
  const std::string& display() const { return m_display; }
  bool ok() const { return !m_display.empty(); }

 private:
  pid_t m_pid = -1;
  std::string m_display;
};

struct child {
  pid_t pid = -1;
  int stdout_fd = -1;  // read end of the child's standard output, when captured
  int stderr_fd = -1;  // read end of its standard error, when captured
  int stdin_fd = -1;   // write end of its standard input, when captured
};

// Starts argv[0] (a path) with the current environment plus env ("NAME=value" entries). When
// bridge_fd >= 0 it is handed to the child as ZYK_TEST_BRIDGE_FD.
child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int bridge_fd = -1, bool capture_output = false);
// The exit status (0..255, or 128 + signal), or -1 when the child is still running after
// timeout_ms (it is then left running).
int wait_exit(pid_t pid, int timeout_ms);
// SIGKILL and reap.
void kill_child(pid_t pid);
// What fd yields within timeout_ms: up to end of file, or up to the first newline.
std::string read_all(int fd, int timeout_ms, bool one_line = false);

// LD_PRELOAD with the interceptor (after the sanitizer runtime in sanitizer builds, with the
// sanitizer's options for programs that are not ours).
std::vector<std::string> preload_env();

// The environment every GL program gets: display, software rendering, the interceptor
// preloaded, the run-length codec (so the test can decode stripes), no coordinator to reach.
std::vector<std::string> gl_env(const std::string& display, bool preload = true);

std::string lib_dir();
std::string bin_dir();

// One captured frame of one window, as the receiver put it together.
struct frame {
  int32_t window = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<int32_t> stripe_rows;  // bottom stripe first
  std::vector<uint8_t> bgra;         // width x height x 4, bottom row first
  // Pixels of it that a receiver keeping the window's last visible region until another replaces
  // it would draw (all of them while the window never had a region).
  int64_t shown = 0;
};

// Joins as a receiver on its socket, answers acknowledgement requests and collects frames.
class frame_collector {
 public:
  explicit frame_collector(int socket);
  // Reads until every one of windows windows has at least frames whole frames, or timeout_ms.
  bool collect(int windows, int frames, int timeout_ms);
  // Reads until each of windows windows has had a frame for which last holds as its latest.
  bool collect_until(int windows, const std::function<bool(const frame&)>& last, int timeout_ms);
  // Reads until done() holds.
  bool collect_while(const std::function<bool()>& done, int timeout_ms);
  const std::map<int32_t, std::vector<frame>>& frames() const { return m_frames; }
  // Per window, for each word that it shows nothing (a visible region of no boxes): how many of
  // its frames had come before it.
  const std::map<int32_t, std::vector<size_t>>& hidden() const { return m_hidden; }
  std::string error() const { return m_error; }

 private:
  bool on_pixels(const jrt_test::test_receiver::message& m);

  jrt_test::test_receiver m_peer;
  bool m_joined = false;
  std::map<int32_t, frame> m_partial;
  std::map<int32_t, std::vector<frame>> m_frames;
  std::map<int32_t, std::vector<size_t>> m_hidden;
  // Per window, the boxes (left, right, top, bottom) of its last visible region.
  std::map<int32_t, std::vector<std::vector<int>>> m_region;
  std::string m_error;
};

// The window's contents as the X server shows them, bottom row first (GL order), BGRA.
bool window_image(const std::string& display, uint32_t window, int width, int height,
                  std::vector<uint8_t>* bgra);

// The topmost child of the root window; 0 when there is none.
uint32_t topmost_window(const std::string& display);

}  // namespace gl_e2e
