// Starts Xvfb on a free display (-displayfd) for a test. Header-only: the GL end-to-end tests and
// remoteseat's tests share it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace zyk::test {

struct started_xvfb {
  pid_t pid = -1;
  std::string display;  // ":N"; empty when no server came up
};

// args follow "-displayfd 3". Two servers that start at the same moment can pick one display
// number (one in a network namespace of its own does not see the other's socket) and then race on
// the display's files, and one of them exits: a server that ends before telling its display is
// started again, three times in all.
inline started_xvfb start_xvfb(const std::vector<std::string>& args, int timeout_ms = 20000) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid < 0) {
      close(fds[0]);
      close(fds[1]);
      return {};
    }
    if (pid == 0) {
      dup2(fds[1], 3);
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::vector<char*> argv{const_cast<char*>("Xvfb"), const_cast<char*>("-displayfd"),
                              const_cast<char*>("3")};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(fds[1]);
    // Xvfb writes its display number once it accepts clients; end of file: it exited.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c[32];
      const ssize_t n = read(fds[0], c, sizeof c);
      if (n <= 0) break;
      number.append(c, size_t(n));
    }
    close(fds[0]);
    const size_t end = number.find('\n');
    if (end != std::string::npos && end > 0) return {pid, ":" + number.substr(0, end)};
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return {};
}

}  // namespace zyk::test
