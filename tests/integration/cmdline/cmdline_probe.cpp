// Preloaded into a program by the early-wipe test: the first library code that runs in it. Its
// constructor looks at the process's command line as any local user sees it, writes "visible" or
// "hidden" for each text named in CMDLINE_PROBE_TEXTS ('|' between them) to the file named by
// CMDLINE_PROBE_OUT, and ends the process there, before the program does anything else.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

std::string read_all(const char* path) {
  std::string text;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

__attribute__((constructor)) void probe() {
  const char* texts = getenv("CMDLINE_PROBE_TEXTS");
  const char* out = getenv("CMDLINE_PROBE_OUT");
  if (!texts || !out) return;
  const std::string cmdline = read_all("/proc/self/cmdline");
  std::string report;
  std::string all = texts;
  for (size_t start = 0; start <= all.size();) {
    size_t bar = all.find('|', start);
    if (bar == std::string::npos) bar = all.size();
    const std::string text = all.substr(start, bar - start);
    report += text + (cmdline.find(text) != std::string::npos ? " visible\n" : " hidden\n");
    start = bar + 1;
  }
  int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (write(fd, report.data(), report.size()) < 0) report.clear();
    close(fd);
  }
  _exit(0);
}

}  // namespace
