// hbq_viewer: joins a sender from the text a VNC server hands its viewers with a window (single
// sign-on), receives and paints its frames into a canvas, and at the end writes the last frame as
// an image and one line of figures.
//
//   hbq_viewer (--sso-file FILE | --sso TEXT) [--host HOST] [--out PATH] [--seconds S]
//              [--frames N] [--wait S]
//
// --sso-file, and then the pairing, are each waited for up to --wait seconds (default 30): the
// VNC server hands the text on only once the application has drawn. The session ends --seconds
// (default 10) after pairing or after --frames painted frames, whichever comes first. Exit status
// 0 when at least one frame was painted (a frame with a stripe that failed to decode does not
// count), 1 otherwise, 2 for a usage error. The value of --sso (it holds the conference key) is wiped from the command line.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "protocol/viewer/joinwire.h"
#include "receiver/engine/backend.h"
#include "receiver/engine/receiver.h"
#include "tools/viewer/file_backend.h"
#include "tools/viewer/image_file.h"
#include "tools/viewer/join_text.h"
#include "tools/viewer/viewer_options.h"

namespace {

using clock_type = std::chrono::steady_clock;

int usage() {
  fputs("usage: hbq_viewer (--sso-file FILE | --sso TEXT) [--host HOST] [--out PATH] "
        "[--seconds S] [--frames N] [--wait S]\n",
        stderr);
  return 2;
}

// The first line of the file once it holds one.
bool read_sso_file(const std::string& path, double wait_seconds, std::string* text) {
  const auto deadline = clock_type::now() + std::chrono::duration<double>(wait_seconds);
  for (;;) {
    std::ifstream in(path);
    if (in && std::getline(in, *text) && !text->empty()) return true;
    if (clock_type::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Shared by the main thread and the thread that runs the rendezvous and the session.
struct session_state {
  join_target target;
  std::atomic<int> fd{-1};        // the paired socket while the session runs
  std::atomic<bool> paired{false};
  std::atomic<bool> done{false};  // joinwire returned
};

int on_paired(void* user, int fd) {
  auto* s = static_cast<session_state*>(user);
  s->fd.store(fd);
  s->paired.store(true);
  fputs("hbq_viewer: paired, receiving frames\n", stderr);
  Jrt_receiver receiver(s->target.host.c_str());
  receiver.bridge_receiver(fd);
  s->fd.store(-1);
  return fd;
}

void print_figures(const frame_figures& f) {
  const double fps = f.seconds > 0 ? double(f.frames_painted - 1) / f.seconds : 0;
  char latency[64];
  if (f.median_assembly_ms >= 0) {
    snprintf(latency, sizeof latency, "%.1f ms", f.median_assembly_ms);
  } else {
    snprintf(latency, sizeof latency, "n/a");
  }
  // The wire carries no capture time, so the latency is the viewer's part of it: from a frame's
  // first stripe to its swap.
  printf("frames captured %lld, frames painted %lld, fps %.1f, median latency %s "
         "(first stripe to painted frame)\n",
         static_cast<long long>(f.frames_captured), static_cast<long long>(f.frames_painted), fps,
         latency);
}

}  // namespace

int main(int argc, char** argv) {
  viewer_options o;
  if (!parse_viewer_options(argc, argv, &o)) return usage();
  std::string text = o.sso_text;
  if (!o.sso_file.empty() && !read_sso_file(o.sso_file, o.wait, &text)) {
    fprintf(stderr, "hbq_viewer: no single-sign-on text in %s after %.0f s\n", o.sso_file.c_str(),
            o.wait);
    return 1;
  }

  auto state = std::make_unique<session_state>();
  state->target = parse_join_text(o.host.c_str(), text.data(), text.size());
  const join_target& t = state->target;
  if (!t.single_sign_on || t.mini_port == 0) {
    fputs("hbq_viewer: the text names no sender's mini coordinator; joining through the "
          "coordinator\n",
          stderr);
  }
  fprintf(stderr, "hbq_viewer: joining conference %s on %s port %d\n", t.conference_id.c_str(),
          t.host.c_str(), t.mini_port);

  receiver_set_window_backend(&file_window_backend);
  session_state* s = state.release();  // the rendezvous thread may outlive main's wait
  std::thread join([s] {
    const join_target& t = s->target;
    joinwire(t.host.c_str(), t.nickname.c_str(), t.conference_id.c_str(),
             t.conference_key.c_str(), t.mini_port, on_paired, s);
    s->done.store(true);
  });

  // Pairing may take a while (the sender's key derivation, a slow first frame); the watching
  // time starts once paired.
  const auto pair_deadline = clock_type::now() + std::chrono::duration<double>(o.wait);
  while (!s->paired.load() && !s->done.load() && clock_type::now() < pair_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!s->paired.load()) fputs("hbq_viewer: not paired in time\n", stderr);
  const auto deadline = clock_type::now() + std::chrono::duration<double>(o.seconds);
  while (s->paired.load() && clock_type::now() < deadline && !s->done.load()) {
    if (o.frames > 0 && file_backend_figures().frames_painted >= o.frames) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
  if (!o.out.empty() && last.width > 0) {
    if (write_frame_image(last, o.out)) {
      printf("last frame %dx%d, %lld non-black pixels, written to %s\n", last.width, last.height,
             static_cast<long long>(count_non_black(last)), o.out.c_str());
    } else {
      fprintf(stderr, "hbq_viewer: cannot write %s\n", o.out.c_str());
    }
  } else if (last.width > 0) {
    printf("last frame %dx%d, %lld non-black pixels\n", last.width, last.height,
           static_cast<long long>(count_non_black(last)));
  }
  print_figures(figures);
  if (figures.frames_damaged > 0) {
    fprintf(stderr, "hbq_viewer: %lld frames failed to decode and were not counted as painted\n",
            static_cast<long long>(figures.frames_damaged));
  }
  fflush(stdout);
  // Threads of the rendezvous library may still linger (a sender's farewell wait); exit ends them.
  std::_Exit(figures.frames_painted > 0 ? 0 : 1);
}
