/*
 * Gives the GL end-to-end tests their process and X helpers: a private Xvfb, children started with
 * a merged environment and an inherited bridge socket, waits and kills with deadlines, and a frame
 * collector fed by a test receiver. The collector joins its peer on the first collect call that
 * finds it unjoined, then reads messages until a predicate holds. Stripes build up per window in
 * m_partial, a frame end moves that frame into m_frames, acks are answered, and visible regions
 * replace the boxes that later stripes are counted against. window_image and topmost_window each
 * open and close a connection of their own.
 */
#include "tests/e2e/gl/gl_e2e_support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "jrt/libjrt/rle.h"
#include "tests/support/eventually.h"
#include "tests/support/xvfb_start.h"

extern char** environ;

namespace gl_e2e {

namespace {

using clock_type = std::chrono::steady_clock;

// The descriptor a child receives its bridge socket on.
constexpr int kChildBridgeFd = 100;

}  // namespace

std::string lib_dir() { return ZYK_E2E_LIB_DIR; }
std::string bin_dir() { return ZYK_E2E_BIN_DIR; }

xvfb::xvfb() {
  // -noreset: a server that resets when its last client leaves can miss a client that connects
  // meanwhile, which then waits for ever (one program run after another).
  const auto x =
      zyk::test::start_xvfb({"-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"});
  m_pid = x.pid;
  m_display = x.display;
}

// SIGTERM first, with five seconds to end, then SIGKILL and a reap through kill_child.
xvfb::~xvfb() {
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    if (wait_exit(m_pid, 5000) < 0) kill_child(m_pid);
  }
}

child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int bridge_fd, bool capture_output) {
  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
  // Close-on-exec: a child must not keep the write end of its own standard input open (it would
  // never see end of file) nor the ends of another child's.
  if (capture_output && (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
                         pipe2(in, O_CLOEXEC) != 0)) {
    // No child is started if any of the three pipes cannot be made.
    return {};
  }
  // An entry of env replaces the inherited one of the same name (getenv takes the first).
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> strings;
  // Names are compared on the text before '='. For example, env {"DISPLAY=:5"} drops an inherited
  // "DISPLAY=:0", so the child sees only ":5".
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const auto& mine : env) replaced |= name_of(mine) == name_of(*e);
    if (!replaced) strings.emplace_back(*e);
  }
  for (const auto& e : env) strings.push_back(e);
  // Whatever descriptor the test holds, the child finds its socket at 100 and is told so here.
  if (bridge_fd >= 0) strings.push_back("ZYK_TEST_BRIDGE_FD=" + std::to_string(kChildBridgeFd));
  std::vector<char*> envp, args;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // execve needs non-const char*, so argv is copied. The copies and strings stay alive in this
  // frame until the child has called execve.
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  child c;
  c.pid = fork();
  if (c.pid == 0) {
    if (bridge_fd >= 0) dup2(bridge_fd, kChildBridgeFd);  // dup2 clears close-on-exec
    if (capture_output) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
    }
    execve(args[0], args.data(), envp.data());
    // A failed execve ends the child with 127, which wait_exit then reports.
    _exit(127);
  }
  // The parent closes the child's ends so that end of file reaches each side. Reads see it once
  // the child exits, and the child sees it on its standard input when the test closes stdin_fd.
  if (capture_output) {
    close(in[0]);
    close(out[1]);
    close(err[1]);
    c.stdin_fd = in[1];
    c.stdout_fd = out[0];
    c.stderr_fd = err[0];
  }
  return c;
}

// Polls every 10 ms and returns the exit status or 128 plus the signal (SIGKILL gives 137). It
// returns -1 on time-out or a waitpid error. A stopped child does not count as ended.
int wait_exit(pid_t pid, int timeout_ms) {
  int status = 0;
  pid_t r = 0;
  const auto ended = [&] {
    r = waitpid(pid, &status, WNOHANG);
    return r < 0 || (r == pid && (WIFEXITED(status) || WIFSIGNALED(status)));
  };
  if (!zyk::test::eventually(ended, timeout_ms, std::chrono::milliseconds(10)) || r < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The blocking waitpid reaps the child, so no zombie is left behind.
void kill_child(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
}

// Reads one byte at a time in 50 ms poll slices. It stops at the deadline, at end of file or a
// read error, or after the first newline when one_line is set. What was read so far is returned.
std::string read_all(int fd, int timeout_ms, bool one_line) {
  std::string text;
  const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  char c;
  while (clock_type::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    if (read(fd, &c, 1) != 1) break;
    text.push_back(c);
    if (one_line && c == '\n') break;
  }
  return text;
}

std::vector<std::string> preload_env() {
  std::string value = "LD_PRELOAD=";
#ifdef ZYK_E2E_PRELOAD_FIRST
  // Becomes "<first>:<lib_dir>/libopengl32.so", so that library is loaded ahead of the
  // interceptor.
  value += ZYK_E2E_PRELOAD_FIRST ":";
#endif
  std::vector<std::string> env = {value + lib_dir() + "/libopengl32.so"};
#ifdef ZYK_E2E_PRELOAD_FIRST
  // Leaks of the programs and of Mesa are not ours to judge.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
#endif
  return env;
}

// Because spawn lets these entries replace inherited ones, an outer DISPLAY never leaks in.
std::vector<std::string> gl_env(const std::string& display, bool preload) {
  std::vector<std::string> env = {"DISPLAY=" + display, "LIBGL_ALWAYS_SOFTWARE=1",
                                  "HBQ_USE_RLE=1",
                                  // A closed port: the rendezvous thread retries quietly.
                                  "HBQ_COORDINATOR_PORT=1", "HBQ_TOP_PORT=30"};
  if (preload) {
    for (auto& e : preload_env()) env.push_back(e);
  }
  return env;
}

// Every single read may wait this long: the sender starts with the program's first context.
frame_collector::frame_collector(int socket) : m_peer(socket, 60000) {}

bool frame_collector::on_pixels(const jrt_test::test_receiver::message& m) {
  const jrt_msg_hdr& h = m.header;
  // The first stripe fixes the frame's width. Heights are summed in arrival order, and stripe_rows
  // keeps each height.
  if (h.w <= 0 || h.h <= 0 || h.w > 4096 || h.h > 4096) {
    m_error = "stripe of a bad size";
    return false;
  }
  frame& f = m_partial[h.window];
  if (f.stripe_rows.empty()) {
    f.window = h.window;
    f.width = h.w;
  } else if (f.width != h.w) {
    m_error = "stripes of one frame differ in width";
    return false;
  }
  const size_t offset = f.bgra.size();
  f.bgra.resize(offset + size_t(h.w) * size_t(h.h) * 4);
  uint8_t* dst = f.bgra.data() + offset;
  // A stripe is decoded as RLE when it is typed compressed or codec_param is at least 1. Otherwise
  // its raw length must be exactly w*h*4.
  if (h.type == JRT_PIXELS_COMPRESSED || h.codec_param >= 1) {
    if (!rle_decompress(m.payload.data(), 4, h.w, 0, 0, h.w, h.h, int(m.payload.size()), dst,
                        h.codec_param)) {
      m_error = "stripe does not decode";
      return false;
    }
  } else if (m.payload.size() == size_t(h.w) * size_t(h.h) * 4) {
    memcpy(dst, m.payload.data(), m.payload.size());
  } else {
    m_error = "raw stripe of the wrong length";
    return false;
  }
  f.stripe_rows.push_back(h.h);
  f.height += h.h;
  const auto region = m_region.find(h.window);
  if (region == m_region.end()) {
    f.shown += int64_t(h.w) * h.h;
  } else {
    // Each box is {x0,x1,y0,y1}. A stripe at x=0,y=0,w=100,h=50 against box {0,60,10,40} adds
    // 60*30 = 1800 shown pixels. A region with no boxes leaves shown at 0.
    for (const std::vector<int>& b : region->second) {
      const int64_t w = std::min<int64_t>(h.x + h.w, b[1]) - std::max<int64_t>(h.x, b[0]);
      const int64_t r = std::min<int64_t>(h.y + h.h, b[3]) - std::max<int64_t>(h.y, b[2]);
      if (w > 0 && r > 0) f.shown += w * r;
    }
  }
  return true;
}

// Only frames closed by a frame end count, so a window needs at least `frames` whole frames.
bool frame_collector::collect(int windows, int frames, int timeout_ms) {
  return collect_while(
      [&] {
        if (int(m_frames.size()) < windows) return false;
        for (const auto& [w, list] : m_frames) {
          if (int(list.size()) < frames) return false;
        }
        return true;
      },
      timeout_ms);
}

bool frame_collector::collect_until(int windows, const std::function<bool(const frame&)>& last,
                                    int timeout_ms) {
  return collect_while(
      [&] {
        if (int(m_frames.size()) < windows) return false;
        for (const auto& [w, list] : m_frames) {
          if (list.empty() || !last(list.back())) return false;
        }
        return true;
      },
      timeout_ms);
}

// The deadline is checked only between messages, and one read may block for up to the peer's 60 s.
// Because done is tested first, a wait that is already satisfied reads nothing. On failure,
// m_error tells why.
bool frame_collector::collect_while(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  if (!m_joined) {
    m_joined = m_peer.join();
    if (!m_joined) {
      m_error = "receiver could not join";
      return false;
    }
  }
  jrt_test::test_receiver::message m;
  while (!done()) {
    if (clock_type::now() >= deadline) {
      m_error = "timed out";
      return false;
    }
    if (!m_peer.read_message(m)) {
      m_error = "the sender's connection ended";
      return false;
    }
    switch (m.header.type) {
      case JRT_PIXELS:
      case JRT_PIXELS_COMPRESSED:
        if (!on_pixels(m)) return false;
        break;
      // A frame end for a window with no stripes is ignored.
      case JRT_FRAME_END: {
        auto it = m_partial.find(m.header.window);
        if (it != m_partial.end()) {
          m_frames[m.header.window].push_back(std::move(it->second));
          m_partial.erase(it);
        }
        break;
      }
      case JRT_ACK:
        m_peer.send_ack(m.header.frame);
        break;
      case JRT_VISIBLE_REGION: {
        // An all-zero four-byte payload means hidden. It records how many whole frames the window
        // had by then, which is what the unmap test compares.
        if (m.payload == std::vector<uint8_t>(4, 0)) {
          m_hidden[m.header.window].push_back(m_frames[m.header.window].size());
        }
        // Reads a signed little-endian 16-bit value; an offset past the payload reads as 0.
        auto le16 = [&](size_t at) {
          return at + 1 < m.payload.size() ? int(int16_t(m.payload[at] | m.payload[at + 1] << 8))
                                           : 0;
        };
        std::vector<std::vector<int>>& boxes = m_region[m.header.window];
        boxes.clear();
        // A 4-byte head is followed by 8-byte boxes, and a trailing partial box is dropped. Each
        // message replaces the window's boxes.
        for (size_t at = 4; at + 8 <= m.payload.size(); at += 8) {
          boxes.push_back({le16(at), le16(at + 2), le16(at + 4), le16(at + 6)});
        }
        break;
      }
      default:
        break;
    }
  }
  return true;
}

bool window_image(const std::string& display, uint32_t window, int width, int height,
                  std::vector<uint8_t>* bgra) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  XImage* image = XGetImage(dpy, window, 0, 0, unsigned(width), unsigned(height), AllPlanes,
                            ZPixmap);
  bool ok = image != nullptr;
  if (ok) {
    bgra->assign(size_t(width) * size_t(height) * 4, 0);
    for (int row = 0; row < height; ++row) {
      for (int x = 0; x < width; ++x) {
        const unsigned long p = XGetPixel(image, x, row);
        // X row 0 is the top, and it is stored last so the image is bottom-up like the frames.
        // Channels are taken from the 0xff0000/0xff00/0xff masks, and alpha is set opaque.
        uint8_t* d = bgra->data() + (size_t(height - 1 - row) * size_t(width) + size_t(x)) * 4;
        d[0] = uint8_t(p & 0xFF);
        d[1] = uint8_t((p >> 8) & 0xFF);
        d[2] = uint8_t((p >> 16) & 0xFF);
        d[3] = 0xFF;
      }
    }
    XDestroyImage(image);
  }
  XCloseDisplay(dpy);
  return ok;
}

uint32_t topmost_window(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return 0;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  uint32_t top = 0;
  // XQueryTree lists children bottom to top, so the last one is the topmost. With no children the
  // result is 0.
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count) && count) {
    top = uint32_t(children[count - 1]);
  }
  if (children) XFree(children);
  XCloseDisplay(dpy);
  return top;
}

}  // namespace gl_e2e
