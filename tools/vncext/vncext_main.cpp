// vncext: a VNC server extension for tests and the demo. Serves "TrackWindow" requests on the socket it
// is told, and hands each new single-sign-on text on the way the server would pass it to its
// viewers: written to --sso-file (mode 0600, replaced atomically), else printed on stdout. The
// key never appears in its diagnostics. Ends on SIGTERM or SIGINT.
//
// --windows-file hands on what a VNC server passes a viewer with each window: every tracked
// window with its text, one line each, "<window id in hex> <text>" (mode 0600, replaced
// atomically whenever a window is new or its text changed). --sso-file keeps only the last text.
//
//   vncext --socket PATH [--sso-file FILE] [--windows-file FILE]
//          [--answer track|refuse|two|silent|hangup]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "tools/vncext/ext_server.h"

namespace {

int usage(FILE* to = stderr, int status = 2) {
  fputs("usage: vncext --socket PATH [--sso-file FILE] [--windows-file FILE] "
        "[--answer track|refuse|two|silent|hangup]\n",
        to);
  return status;
}

bool parse_mode(const std::string& name, answer_mode* mode) {
  static const struct {
    const char* name;
    answer_mode mode;
  } kModes[] = {{"track", answer_mode::track},
                {"refuse", answer_mode::refuse},
                {"two", answer_mode::two_bytes},
                {"silent", answer_mode::silent},
                {"hangup", answer_mode::hang_up}};
  for (const auto& m : kModes) {
    if (name == m.name) {
      *mode = m.mode;
      return true;
    }
  }
  return false;
}

// The conference ID part of a single-sign-on text, for the log line.
std::string conference_of(const std::string& text) {
  static const std::string kPrefix = "SingleSignOn";
  if (text.compare(0, kPrefix.size(), kPrefix) != 0) return "(not single sign-on)";
  return text.substr(kPrefix.size(), text.find(':') - kPrefix.size());
}

bool write_private_file(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string line = text + "\n";
  const bool written = write(fd, line.data(), line.size()) == ssize_t(line.size());
  close(fd);
  return written && rename(temporary.c_str(), path.c_str()) == 0;
}

// Windows handed on together; a client tracking endless windows must not grow the file (and
// the viewer's work) without end. Far above the windows one desktop shows.
constexpr size_t kMaxHandedWindows = 256;

// The window and its text as one line of the windows file; false when the text cannot travel
// in one line.
bool window_line(int64_t window, const std::string& text, std::string* line) {
  if (text.find_first_of("\n\r") != std::string::npos) return false;
  char id[32];
  snprintf(id, sizeof id, "0x%llx ", static_cast<unsigned long long>(window));
  *line = id + text;
  return true;
}

// Adds or updates the request's window among those handed on, and rewrites the file when its
// line is new.
void hand_on_window(const std::string& path, const track_request& r,
                    std::map<int64_t, std::string>* windows) {
  std::string line;
  if (!window_line(r.window, r.text, &line)) {
    fputs("vncext: a text with a line break is not handed on with its window\n", stderr);
    return;
  }
  if (windows->size() >= kMaxHandedWindows && !windows->count(r.window)) {
    fprintf(stderr, "vncext: %zu windows handed on already; not this one\n", windows->size());
    return;
  }
  std::string& known = (*windows)[r.window];
  if (known == line) return;
  known = line;
  std::string all;
  for (const auto& w : *windows) all += (all.empty() ? "" : "\n") + w.second;
  if (!write_private_file(path, all)) {
    fprintf(stderr, "vncext: cannot write %s: %s\n", path.c_str(), strerror(errno));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path, sso_file, windows_file;
  answer_mode mode = answer_mode::track;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) return usage(stdout, 0);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--socket") {
      socket_path = value;
    } else if (arg == "--sso-file") {
      sso_file = value;
    } else if (arg == "--windows-file") {
      windows_file = value;
    } else if (arg != "--answer") {
      return usage();
    } else if (!parse_mode(value, &mode)) {
      fprintf(stderr, "vncext: --answer takes track, refuse, two, silent or hangup, not \"%s\"\n",
              value.c_str());
      return 2;
    }
  }
  if (socket_path.empty()) return usage();

  // Block the stop signals before any thread exists, so that only sigwait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::mutex handed_lock;
  std::string handed_on;  // the last text handed on
  std::map<int64_t, std::string> windows;  // window -> its line in the windows file
  ext_server server(mode, [&](const track_request& r) {
    printf("vncext: TrackWindow window 0x%llx flag %d conference %s\n",
           static_cast<unsigned long long>(r.window), r.flag, conference_of(r.text).c_str());
    std::lock_guard<std::mutex> hold(handed_lock);
    if (r.text != handed_on) {
      handed_on = r.text;
      if (sso_file.empty()) {
        printf("%s\n", r.text.c_str());
      } else if (!write_private_file(sso_file, r.text)) {
        fprintf(stderr, "vncext: cannot write %s: %s\n", sso_file.c_str(), strerror(errno));
      }
    }
    if (!windows_file.empty()) hand_on_window(windows_file, r, &windows);
    fflush(stdout);
  });
  if (!server.start(socket_path)) {
    fprintf(stderr, "vncext: cannot listen on %s: %s\n", socket_path.c_str(), strerror(errno));
    return 1;
  }
  printf("vncext: listening on %s\n", socket_path.c_str());
  fflush(stdout);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server.stop();
  printf("vncext: %d requests served\n", server.requests());
  return 0;
}
