// hbq_viewer: joins a sender from the text a VNC server hands its viewers with a window (single
// sign-on), receives and paints its frames into a canvas, and at the end writes the last frame as
// an image and two lines of figures.
//
//   hbq_viewer (--sso-file FILE | --sso TEXT) [--host HOST] [--out PATH] [--seconds S]
//              [--frames N] [--wait S]
//
// --sso-file, and then the pairing, are each waited for up to --wait seconds (default 30): the
// VNC server hands the text on only once the application has drawn. The session ends --seconds
// (default 10) after pairing or after --frames painted frames, whichever comes first. --out names
// an image file: .png (PNG), .ppm (PPM), or no extension (PNG when built with libpng, else PPM).
// -h or --help prints the usage and exits 0. Exit status 0 when at least one frame was painted (a
// frame with a stripe that failed to decode does not count) and --out, when given, was written; 1
// otherwise, also for a value that cannot be used or an --out that cannot be written (told
// before anything starts); 2 for a usage error. The value of --sso (it holds the conference key) is wiped from the command line.
// SIGINT or SIGTERM ends the session as the end of --seconds does. With HBQ_VERBOSE the frames
// painted so far are told once a second while watching.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/zyk_common.h"
#include "protocol/caller.h"
#include "protocol/viewer/joinwire.h"
#include "receiver/engine/backend.h"
#include "receiver/engine/diag.h"
#include "receiver/engine/receiver.h"
#include "receiver/sso_text.h"
#include "tools/viewer/file_backend.h"
#include "tools/viewer/image_file.h"
#include "tools/viewer/sso_argument.h"
#include "tools/viewer/stop_signals.h"
#include "tools/viewer/viewer_options.h"

namespace {

using clock_type = std::chrono::steady_clock;

int usage(FILE* to = stderr, int status = 2) {
  fputs("usage: hbq_viewer (--sso-file FILE | --sso TEXT) [--host HOST] [--out PATH] "
        "[--seconds S] [--frames N] [--wait S]\n",
        to);
  return status;
}

// The options' own faults, before anything starts: -1 to go on, else the exit status.
int check_options(int argc, char** argv, viewer_options* o) {
  const bool parsed = parse_viewer_options(argc, argv, o);
  if (o->help) return usage(stdout, 0);
  if (!o->error.empty()) {
    fprintf(stderr, "hbq_viewer: %s\n", o->error.c_str());
    return 1;
  }
  if (!parsed) return usage();
  std::string why;
  if (!o->out.empty() && !frame_image_path_ok(o->out, &why)) {
    fprintf(stderr, "hbq_viewer: --out %s: %s\n", o->out.c_str(), why.c_str());
    return 1;
  }
  return -1;
}

// The first line of the file once it holds one.
bool read_sso_file(const std::string& path, double wait_seconds, std::string* text) {
  const auto deadline = clock_type::now() + std::chrono::duration<double>(wait_seconds);
  for (;;) {
    std::ifstream in(path);
    if (in && std::getline(in, *text) && !text->empty()) return true;
    if (clock_type::now() >= deadline || stop_requested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Shared by the main thread and the thread that runs the rendezvous and the session.
struct session_state {
  sso_fields target;
  std::atomic<int> fd{-1};        // the paired socket while the session runs
  std::atomic<bool> paired{false};  // a session runs, or ran past its set-up
  std::atomic<bool> done{false};  // joinwire returned
};

int on_paired(void* user, int fd) {
  auto* s = static_cast<session_state*>(user);
  s->fd.store(fd);
  s->paired.store(true);
  fputs("hbq_viewer: paired, receiving frames\n", stderr);
  Jrt_receiver receiver(s->target.host);
  receiver.bridge_receiver(fd);
  s->fd.store(-1);
  // Ended in its set-up (the sender full, the set-up failed, or the sender closed during it): a
  // join that failed, made again within the wait.
  if (!receiver.was_set_up()) s->paired.store(false);
  return fd;
}

// "%.1f ms", or "n/a" for a figure that has none (negative).
std::string milliseconds(double ms) {
  if (ms < 0) return "n/a";
  char text[64];
  snprintf(text, sizeof text, "%.1f ms", ms);
  return text;
}

void print_figures(const frame_figures& f, const receiver_traffic_snapshot& t) {
  const double fps = f.seconds > 0 ? double(f.frames_painted - 1) / f.seconds : 0;
  const std::string latency = milliseconds(f.median_assembly_ms);
  // The wire carries no capture time, so the latency is the viewer's part of it: from a frame's
  // first stripe to its swap.
  printf("frames captured %lld, frames painted %lld, fps %.1f, median latency %s "
         "(first stripe to painted frame)\n",
         static_cast<long long>(f.frames_captured), static_cast<long long>(f.frames_painted), fps,
         latency.c_str());
  // Tiles come by UDP, stripes by TCP; bytes are what each road delivered to the viewer.
  printf("frames partial %lld, latency p99 %s, udp tiles %lld, tcp stripes %lld, bytes tcp %lld, "
         "bytes udp %lld\n",
         static_cast<long long>(f.frames_partial), milliseconds(f.p99_assembly_ms).c_str(),
         static_cast<long long>(t.udp_tiles_painted), static_cast<long long>(t.tcp_stripes_painted),
         static_cast<long long>(t.tcp_bytes), static_cast<long long>(t.udp_bytes));
}

// Verbose only: what a check beside the viewer waits for.
void tell_progress(clock_type::time_point* next) {
  const auto now = clock_type::now();
  if (now < *next) return;
  *next = now + std::chrono::seconds(1);
  const frame_figures f = file_backend_figures();
  zyk_inform(stderr, "hbq_viewer: frames painted %lld, frames partial %lld\n",
             static_cast<long long>(f.frames_painted), static_cast<long long>(f.frames_partial));
}

// Watches a paired session for --seconds or --frames; false when it ended in its set-up (it then
// counts as a join that failed).
bool watch(const session_state& s, const viewer_options& o) {
  const auto deadline = clock_type::now() + std::chrono::duration<double>(o.seconds);
  auto next_progress = clock_type::now() + std::chrono::seconds(1);
  while (s.paired.load() && clock_type::now() < deadline && !s.done.load() &&
         !stop_requested()) {
    if (o.frames > 0 && file_backend_figures().frames_painted >= o.frames) break;
    tell_progress(&next_progress);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return s.paired.load() || s.done.load() || stop_requested();
}

}  // namespace

int main(int argc, char** argv) {
  hide_sso_argument(argc, argv);
  zyk_env_fatal_errors(1);  // our own program: a setting it cannot read ends it
  viewer_options o;
  if (const int status = check_options(argc, argv, &o); status >= 0) return status;
  install_stop_signals();
  std::string text = o.sso_text;
  if (!o.sso_file.empty() && !read_sso_file(o.sso_file, o.wait, &text)) {
    fprintf(stderr, "hbq_viewer: no single-sign-on text in %s after %.0f s\n", o.sso_file.c_str(),
            o.wait);
    return 1;
  }

  auto state = std::make_unique<session_state>();
  state->target = parse_sso_text(o.host.c_str(), text.data(), text.size());
  const sso_fields& t = state->target;
  if (t.key_unusable) {
    fputs("hbq_viewer: the conference key cannot be used as given\n", stderr);
    return 1;
  }
  if (!t.single_sign_on || t.mini_port == 0) {
    fputs("hbq_viewer: the text names no sender's mini coordinator; joining through the "
          "coordinator\n",
          stderr);
  }
  fprintf(stderr, "hbq_viewer: joining conference %s on %s port %d\n", t.conferenceID, t.host,
          t.mini_port != 0 ? t.mini_port : Caller::coord_port());

  receiver_set_window_backend(&file_window_backend);
  session_state* s = state.release();  // the rendezvous thread may outlive main's wait
  // Pairing may take a while (the sender's key derivation, a slow first frame, a sender whose
  // places are full); the watching time starts once paired.
  const auto pair_deadline = clock_type::now() + std::chrono::duration<double>(o.wait);
  std::thread join([s, pair_deadline] {
    const sso_fields& t = s->target;
    // A join that ends unpaired (turned away before the greeting, the sender busy or full, or a
    // session that ended in its set-up) is made again within the wait, soon at first, then at
    // most once a second.
    auto pause = std::chrono::milliseconds(50);
    for (;;) {
      joinwire(t.host, t.nickname, t.conferenceID, t.conferenceKey, t.mini_port, on_paired, s);
      if (s->paired.load() || stop_requested() || clock_type::now() + pause >= pair_deadline) {
        break;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
    s->done.store(true);
  });
  for (;;) {
    while (!s->paired.load() && !s->done.load() && clock_type::now() < pair_deadline &&
           !stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!s->paired.load()) {
      fputs("hbq_viewer: not paired in time\n", stderr);
      break;
    }
    if (watch(*s, o)) break;
    // The session ended in its set-up: the join thread joins again within the wait.
  }
  // End the session: the engine's message loop ends when its socket does.
  const int fd = s->fd.load();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  const auto give_up = clock_type::now() + std::chrono::seconds(5);
  while (s->paired.load() && !s->done.load() && clock_type::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (s->done.load()) {
    join.join();
  } else {
    join.detach();  // never paired (or stuck): exit ends it
  }

  const frame_image last = file_backend_last_frame();
  const frame_figures figures = file_backend_figures();
  bool out_failed = false;
  if (!o.out.empty() && last.width > 0) {
    if (write_frame_image(last, o.out)) {
      printf("last frame %dx%d, %lld non-black pixels, written to %s\n", last.width, last.height,
             static_cast<long long>(count_non_black(last)), o.out.c_str());
    } else {
      fprintf(stderr, "hbq_viewer: cannot write %s: %s\n", o.out.c_str(), strerror(errno));
      out_failed = true;
    }
  } else if (last.width > 0) {
    printf("last frame %dx%d, %lld non-black pixels\n", last.width, last.height,
           static_cast<long long>(count_non_black(last)));
  }
  const receiver_traffic_snapshot traffic = receiver_traffic_now();
  print_figures(figures, traffic);
  // While UDP carries a window's main stream, TCP should carry none of it (a check's figure).
  fprintf(stderr, "hbq_viewer: main-stream stripes by TCP after UDP had carried their window: "
          "%lld\n", static_cast<long long>(traffic.tcp_main_pixels_after_udp));
  if (figures.frames_damaged > 0) {
    fprintf(stderr, "hbq_viewer: %lld frames failed to decode and were not counted as painted\n",
            static_cast<long long>(figures.frames_damaged));
  }
  fflush(stdout);
  // Threads of the rendezvous library may still linger (a sender's farewell wait); exit ends them.
  std::_Exit(figures.frames_painted > 0 && !out_failed ? 0 : 1);
}
