// hbq_host: a VNC viewer's use of libhbq_receiver.so, for tests and the demo. It loads the
// library by name with dlopen, learns each remote OpenGL window and its single-sign-on text from
// what the VNC server hands on (the file tools/vncext --windows-file writes), calls HBQ_Startup
// per window, renders on frameReady into a framebuffer of its own per window (inside frameReady,
// or from its own thread), and at the end writes each window's last frame as an image file
// (PNG when built with libpng, else PPM) and prints one line of figures.
//
//   hbq_host --windows-file FILE [--library NAME] [--host HOST] [--payload TEXT] [--out PATH]
//            [--seconds S] [--wait S] [--size WxH] [--boxes N] [--render inside|thread]
//            [--reregister-after N] [--window]
//
// The first frame is waited for up to --wait seconds (default 30), then the host watches for
// --seconds (default 10); windows handed on meanwhile are registered as they come. --payload
// gives the library TEXT in place of every handed-on text (a text without "SingleSignOn" joins
// conference "conf123" through the coordinator on --host, with the key HBQ_CONFERENCE_KEY).
// --size is each framebuffer's (default 1920x1080), --boxes N renders with a region of N x N
// boxes covering it, --reregister-after N shuts each window down after its N-th frame and
// registers it again (once), --window shows the first window's framebuffer in an X window.
// The first window's frame goes to --out (default last_frame.png), another window's to the
// same name with "-<window id>" before the extension; the format follows the name (.png, .ppm, or
// the built-in one without an extension). A windows file that is not there yet is said once.
// -h or --help prints the usage and exits 0. Exit status 0 when a frame was rendered, 1
// otherwise or for an --out that cannot be written, 2 for a usage error. SIGINT or SIGTERM ends
// the watching as the end of --seconds does. With HBQ_VERBOSE each window's frames so far are
// told once a second.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "common/zyk_common.h"
#include "tools/pluginhost/handover.h"
#include "tools/pluginhost/host_options.h"
#include "tools/pluginhost/host_windows.h"
#include "tools/pluginhost/plugin_library.h"
#include "tools/pluginhost/x_view.h"
#include "tools/viewer/image_file.h"
#include "tools/viewer/stop_signals.h"

namespace {

using clock_type = std::chrono::steady_clock;

// How often the host looks for newly handed-on windows and refreshes --window.
constexpr auto kPollTick = std::chrono::milliseconds(50);

int usage(FILE* to = stderr, int status = 2) {
  fputs("usage: hbq_host --windows-file FILE [--library NAME] [--host HOST] [--payload TEXT] "
        "[--out PATH] [--seconds S] [--wait S] [--size WxH] [--boxes N] "
        "[--render inside|thread] [--reregister-after N] [--window]\n",
        to);
  return status;
}

// The options' own faults, before anything starts: -1 to go on, else the exit status.
int check_options(int argc, char** argv, host_options* o) {
  const bool parsed = parse_host_options(argc, argv, o);
  if (o->help) return usage(stdout, 0);
  if (!o->error.empty()) {
    fprintf(stderr, "hbq_host: %s\n", o->error.c_str());
    return 2;
  }
  if (!parsed) return usage();
  if (o->out.empty()) o->out = std::string("last_frame") + frame_image_extension();
  std::string why;
  if (!frame_image_path_ok(o->out, &why)) {
    fprintf(stderr, "hbq_host: --out %s: %s\n", o->out.c_str(), why.c_str());
    return 1;
  }
  // The VNC server writes the file once the application has drawn: often not there yet.
  if (access(o->windows_file.c_str(), F_OK) != 0) {
    fprintf(stderr, "hbq_host: the windows file %s is not there (yet); waiting up to %.0f s\n",
            o->windows_file.c_str(), o->wait);
  }
  return -1;
}

// The image file of the window: the first one's is out itself.
std::string out_for(const std::string& out, bool first, uint64_t id) {
  if (first) return out;
  const size_t slash = out.rfind('/');
  size_t dot = out.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = out.size();
  char suffix[32];
  snprintf(suffix, sizeof suffix, "-0x%llx", static_cast<unsigned long long>(uint32_t(id)));
  return out.substr(0, dot) + suffix + out.substr(dot);
}

// Registers every window handed on that is new, or whose text changed.
void take_handover(const host_options& o, std::map<uint64_t, std::string>* known) {
  std::string contents;
  if (!read_handover(o.windows_file, &contents)) return;
  for (const handed_window& w : parse_handover(contents)) {
    const std::string& text = o.payload.empty() ? w.text : o.payload;
    const auto seen = known->find(w.id);
    if (seen != known->end() && seen->second == text) continue;
    const std::string out = out_for(o.out, known->empty(), w.id);
    if (!window_set::instance().register_window(w.id, text, out)) {
      fprintf(stderr, "hbq_host: %zu windows shown already; not window 0x%llx\n", known->size(),
              static_cast<unsigned long long>(w.id));
    } else {
      fprintf(stderr, "hbq_host: window 0x%llx registered\n",
              static_cast<unsigned long long>(w.id));
    }
    (*known)[w.id] = text;  // a refused window is not asked about again
  }
}

// Tells once per window that its frames arrive (checks beside the host wait for it).
void tell_first_frames(std::map<uint64_t, bool>* told) {
  for (host_window* w : window_set::instance().windows()) {
    if (w->frames.load() > 0 && !(*told)[w->id]) {
      (*told)[w->id] = true;
      fprintf(stderr, "hbq_host: first frame of window 0x%llx\n",
              static_cast<unsigned long long>(uint32_t(w->id)));
    }
  }
}

void reregister_due(const host_options& o) {
  if (o.reregister_after <= 0) return;
  for (host_window* w : window_set::instance().windows()) {
    if (w->frames_at_reregistration < 0 && w->frames.load() >= o.reregister_after) {
      window_set::instance().reregister(w);
      fprintf(stderr, "hbq_host: window 0x%llx shut down and registered again after %lld frames\n",
              static_cast<unsigned long long>(uint32_t(w->id)),
              static_cast<long long>(w->frames_at_reregistration));
    }
  }
}

// What a check beside the host waits for (with HBQ_VERBOSE), once a second.
void tell_progress(clock_type::time_point* next) {
  const auto now = clock_type::now();
  if (now < *next) return;
  *next = now + std::chrono::seconds(1);
  for (host_window* w : window_set::instance().windows()) {
    const long long frames = w->frames.load();
    fprintf(stderr, "hbq_host: window 0x%llx: frames rendered %lld, senders %d, frames from the "
            "last %lld\n", static_cast<unsigned long long>(uint32_t(w->id)), frames, w->senders,
            frames - static_cast<long long>(w->frames_at_last_sender));
  }
}

void show_first(x_view* view, int64_t* shown_frames) {
  const auto windows = window_set::instance().windows();
  if (windows.empty() || windows[0]->frames.load() == *shown_frames) return;
  std::vector<uint32_t> copy;
  {
    std::lock_guard<std::mutex> hold(windows[0]->fb_lock);
    copy = windows[0]->fb;
    *shown_frames = windows[0]->frames.load();
  }
  view->show(copy);
}

// Writes each window's last frame and prints its line; the figures line comes last.
void report(const host_options& o) {
  for (host_window* w : window_set::instance().windows()) {
    frame_image image;
    image.width = o.width;
    image.height = o.height;
    image.bgra.resize(w->fb.size() * 4);
    {
      std::lock_guard<std::mutex> hold(w->fb_lock);
      std::copy_n(reinterpret_cast<const uint8_t*>(w->fb.data()), image.bgra.size(),
                  image.bgra.data());
    }
    const bool written = w->frames.load() > 0 && write_frame_image(image, w->out);
    const std::string line = window_report_line(
        *w, o.width, o.height, static_cast<long long>(count_non_black(image)), written);
    printf("%s\n", line.c_str());
  }
  const host_figures f = window_set::instance().figures();
  printf("frames rendered %lld, fps %.1f, windows %d\n", static_cast<long long>(f.frames),
         f.seconds > 0 ? double(f.frames - 1) / f.seconds : 0.0, f.windows);
}

}  // namespace

int main(int argc, char** argv) {
  host_options o;
  if (const int status = check_options(argc, argv, &o); status >= 0) return status;
  install_stop_signals();
  // Read before the library's threads start (the same test as the library's own).
  char verbose_value[4];
  const bool verbose = zyk_env_lookup("HBQ_VERBOSE", verbose_value, sizeof verbose_value) >= 0 &&
                       strcmp(verbose_value, "0") != 0;
  plugin_library api;
  std::string error;
  if (!load_plugin_library(o.library, &api, &error)) {
    fprintf(stderr, "hbq_host: cannot load %s: %s\n", o.library.c_str(), error.c_str());
    return 1;
  }
  // The framebuffer's layout, as a viewer tells it (B, G, R, X bytes: red from bit 16); the
  // library draws in that layout whatever it is told.
  api.set_rgb_shifts(16, 8, 0);
  window_set::instance().configure(api, o.render, o.width, o.height, o.boxes, o.host);
  x_view view;
  const bool showing = o.window && view.open(o.width, o.height);

  std::map<uint64_t, std::string> known;  // window -> the text it was registered with
  std::map<uint64_t, bool> told;          // window -> its first frame was told
  int64_t shown_frames = 0;
  const auto first_deadline = clock_type::now() + std::chrono::duration<double>(o.wait);
  clock_type::time_point watch_end{};
  auto next_progress = clock_type::now() + std::chrono::seconds(1);
  while (!stop_requested()) {
    take_handover(o, &known);
    tell_first_frames(&told);
    reregister_due(o);
    if (verbose) tell_progress(&next_progress);
    if (showing) show_first(&view, &shown_frames);
    const auto now = clock_type::now();
    if (watch_end == clock_type::time_point{} && window_set::instance().figures().frames > 0) {
      watch_end = now + std::chrono::duration_cast<clock_type::duration>(
                            std::chrono::duration<double>(o.seconds));
    }
    if (watch_end == clock_type::time_point{} ? now >= first_deadline : now >= watch_end) break;
    std::this_thread::sleep_for(kPollTick);
  }
  window_set::instance().shut_down_all();
  report(o);
  const bool rendered = window_set::instance().figures().frames > 0;
  if (!rendered) fprintf(stderr, "hbq_host: no frame after %.0f s\n", o.wait);
  if (!rendered && access(o.windows_file.c_str(), F_OK) != 0) {
    fprintf(stderr, "hbq_host: the windows file %s never appeared\n", o.windows_file.c_str());
  }
  // The library's threads run on (a session, a rendezvous); ending the process ends them.
  fflush(nullptr);
  _exit(rendered ? 0 : 1);
}
