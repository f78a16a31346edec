// remoteseat: joins one conference through the coordinator as a viewer and paints the sender's
// frames straight into the VNC viewer's window (or, without VNC, into the local window tagged
// with the application window's id).
//
//   remoteseat <host> <conferenceID> <conferenceKey> <nickname>
//
// All arguments are optional (defaults: localhost, conf123, HBQ_CONFERENCE_KEY, the host); set
// HBQ_CONFERENCE_KEY to keep the key off the command line. When any is left to its default, one
// line tells what the join uses. -h or --help prints the usage line and exits with status 0.
// Exit status 0 after the session, with two lines of figures on stdout: frames captured (the
// sender's frame numbers seen), frames painted into the viewer's window, their rate, the median
// time from a frame's first patch to its swap, and the bytes received. Status 1, without figures,
// when no session came about (a wrong key, say), its set-up failed, or nothing of it could be
// decoded. SIGINT or SIGTERM ends it at once: the viewer repaints what remoteseat drew, then the
// figures of a session follow as at its end.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/zyk_common.h"
#include "jrt/libjrt/codecs.h"
#include "protocol/caller.h"
#include "protocol/viewer/joinwire.h"
#include "receiver/engine/backend.h"
#include "receiver/engine/diag.h"
#include "receiver/engine/receiver.h"
#include "receiver/engine/window.h"
#include "remoteseat/command_line.h"
#include "remoteseat/join_outcome.h"
#include "remoteseat/jrt_srvr.h"
#include "remoteseat/key_argument.h"
#include "remoteseat/x11_backend.h"
#include "remoteseat/x_errors.h"

static const zyk::log vlog("remoteseat.remoteseat_main");

namespace {

using clock_type = std::chrono::steady_clock;
// The latency median is taken over the first frames only: about 4.5 hours at 60 fps, 8 MB.
constexpr size_t kLatencySamplesMax = size_t(1) << 20;

// What the painter thread painted, over all windows; the backend's calls add to it under the
// lock, main reads it once the session has ended.
struct paint_figures {
  std::mutex lock;
  bool frame_started = false;
  clock_type::time_point first_patch, first_swap, last_swap;
  bool painted_any = false;
  int32_t first_frame = 0, last_frame = 0;
  int64_t painted = 0, damaged = 0;
  std::vector<double> assembly_ms;  // one per painted frame, up to kLatencySamplesMax
};
paint_figures g_figures;
window_backend g_counting_backend;

int counting_paint_pix(wndw* w, int32_t x, int32_t y, int32_t width, int32_t height, int32_t mcus,
                       void* pixels, jrt_free_fn pixels_free, const tile_geometry* tile) {
  {
    std::lock_guard<std::mutex> hold(g_figures.lock);
    if (!g_figures.frame_started) {
      g_figures.frame_started = true;
      g_figures.first_patch = clock_type::now();
    }
  }
  return remoteseat::x11_window_backend.PaintPix(w, x, y, width, height, mcus, pixels,
                                                 pixels_free, tile);
}

// Verbose only, at most once a second: what a check watching remoteseat waits for.
void tell_progress(clock_type::time_point now, int64_t painted) {
  static clock_type::time_point next;  // under g_figures.lock
  if (now < next) return;
  next = now + std::chrono::seconds(1);
  vlog.trace("remoteseat: frames painted %lld\n", static_cast<long long>(painted));
}

void counting_do_swap(wndw* w) {
  remoteseat::x11_window_backend.DoSwap(w);
  const auto now = clock_type::now();
  std::lock_guard<std::mutex> hold(g_figures.lock);
  paint_figures& f = g_figures;
  const bool timed = f.frame_started;
  f.frame_started = false;
  if (w->frame_damaged) {
    ++f.damaged;
    return;
  }
  if (!remoteseat::x11_backend_last_swap_shown()) return;  // no window showed it
  // A UDP frame's TCP copy is swapped again: shown, but no new frame.
  if (f.painted_any && w->key_frame == f.last_frame) return;
  if (!f.painted_any) {
    f.painted_any = true;
    f.first_swap = now;
    f.first_frame = w->key_frame;
  }
  ++f.painted;
  f.last_swap = now;
  f.last_frame = w->key_frame;
  tell_progress(now, f.painted);
  if (timed && f.assembly_ms.size() < kLatencySamplesMax) {
    f.assembly_ms.push_back(std::chrono::duration<double, std::milli>(now - f.first_patch).count());
  }
}

void print_figures() {
  std::lock_guard<std::mutex> hold(g_figures.lock);
  const paint_figures& f = g_figures;
  const double seconds = std::chrono::duration<double>(f.last_swap - f.first_swap).count();
  const double fps = f.painted > 1 && seconds > 0 ? double(f.painted - 1) / seconds : 0;
  std::vector<double> sorted = f.assembly_ms;
  char latency[64] = "n/a";
  if (!sorted.empty()) {
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    std::snprintf(latency, sizeof latency, "%.1f ms", sorted[sorted.size() / 2]);
  }
  const long long captured = f.painted_any ? (long long)f.last_frame - f.first_frame + 1 : 0;
  std::printf("frames captured %lld, frames painted %lld, fps %.1f, median latency %s "
              "(first stripe to painted frame)\n",
              captured, static_cast<long long>(f.painted), fps, latency);
  const receiver_traffic_snapshot t = receiver_traffic_now();
  std::printf("frames damaged %lld, seconds %.2f, bytes tcp %lld, bytes udp %lld\n",
              static_cast<long long>(f.damaged), seconds, static_cast<long long>(t.tcp_bytes),
              static_cast<long long>(t.udp_bytes));
}

Jrt_srvr* g_server = nullptr;
// Where the join goes, set before any other thread starts.
struct {
  std::string host, conference_id;
  int port = 0;
} g_joining;
std::atomic<bool> g_ending{false};  // the first of the session's end and a signal ends the process

// The figures when a session ran and showed something; otherwise why not, and status 1.
[[noreturn]] void finish(const char* how) {
  if (g_ending.exchange(true)) {
    for (;;) pause();  // the other ending finishes the process
  }
  remoteseat::x11_backend_restore_viewer();
  vlog.trace("remoteseat exiting\n");
  int status = 0;
  int64_t painted = 0;
  {
    std::lock_guard<std::mutex> hold(g_figures.lock);
    painted = g_figures.painted;
  }
  if (how) vlog.always("remoteseat: %s\n", how);
  remoteseat::join_outcome outcome;
  outcome.paired = g_server->paired.load();
  outcome.result = g_server->join_result.load();
  outcome.returned = outcome.result >= 0;
  outcome.progress = g_server->progress_now();
  outcome.host = g_joining.host;
  outcome.port = g_joining.port;
  outcome.conference_id = g_joining.conference_id;
  const std::string no_session = remoteseat::no_session_line(outcome);
  const std::string undecodable =
      remoteseat::undecodable_line(painted, receiver_refusals().undecodable.load());
  if (!no_session.empty()) {
    vlog.always("%s", no_session.c_str());
    status = 1;
  } else if (!g_server->session_set_up()) {
    vlog.always("remoteseat: the receiver session could not be set up\n");
    status = 1;
  } else if (!undecodable.empty()) {
    vlog.always("%s", undecodable.c_str());
    status = 1;
  } else {
    print_figures();
  }
  std::fflush(stdout);
  std::_Exit(status);
}

// SIGINT and SIGTERM are taken by this thread alone (every other thread blocks them), so the
// ending may talk to the X server.
void wait_for_stop_signal(sigset_t signals) {
  int signal_number = 0;
  while (sigwait(&signals, &signal_number) != 0) {
  }
  finish(signal_number == SIGINT ? "stopped by SIGINT" : "stopped by SIGTERM");
}

}  // namespace

int main(int argc, char** argv) {
  remoteseat::hide_key_argument(argc, argv);
  zyk_env_fatal_errors(1);  // our own program: a setting it cannot read ends it
  remoteseat::join_args args = remoteseat::parse_command_line(argc, argv);
  if (remoteseat::asks_for_help(argc, argv)) {
    std::fputs(remoteseat::kUsage, stdout);
    std::fputs(remoteseat::kKeyHint, stdout);
    return 0;
  }
  vlog.trace("%s", remoteseat::kUsage);
  vlog.trace("%s", remoteseat::kKeyHint);
  const std::string told = remoteseat::defaults_line(argc, args);
  if (!told.empty()) vlog.always("%s", told.c_str());
  const std::string keyless = remoteseat::keyless_line(args);
  if (!keyless.empty()) vlog.always("%s", keyless.c_str());

  // Before any thread starts, so that all of them inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  remoteseat::install_x_error_handler();
  // The X11 backend with a count of what it paints, for the figures at the end.
  g_counting_backend = remoteseat::x11_window_backend;
  g_counting_backend.PaintPix = counting_paint_pix;
  g_counting_backend.DoSwap = counting_do_swap;
  receiver_set_window_backend(&g_counting_backend);
  // A codec library missing here is a local fault: the viewer cannot show anything.
  receiver_set_codec_failure(jrt_load_failure::exit_process);

  // Never destroyed: the rendezvous library's threads may still use it while the process exits.
  g_server = new Jrt_srvr;
  g_joining.host = args.host;
  g_joining.conference_id = args.conference_id;
  g_joining.port = Caller::coord_port();
  std::thread(wait_for_stop_signal, stop_signals).detach();
  g_server->run(args.host.c_str(), args.nickname.c_str(), args.conference_id.c_str(),
                &args.key);
  finish(nullptr);
}
