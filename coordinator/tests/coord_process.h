// The coordinator program as a child process on a free port, started and stopped by pid, with
// its standard error stream captured on request. The including target defines COORDINATOR_BIN.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "protocol/tests/coord_peer.h"
#include "tests/support/eventually.h"

namespace coord_test {

// The real coordinator program on a free port, started and stopped by pid.
class CoordinatorProcess {
 public:
  // A pool of pool_size ports above a free coordinator port. With capture_stderr the program's
  // standard error stream comes to this process (wait_stderr), else it goes to the test's own.
  // program: another build of the coordinator (COORDINATOR_BIN when null).
  explicit CoordinatorProcess(int pool_size, const char* write_log = nullptr,
                              bool capture_stderr = false, const char* program = nullptr) {
    if (!program) program = COORDINATOR_BIN;
    m_port = free_port();
    if (m_port + pool_size > 65535) m_port = 65535 - pool_size;
    m_top = m_port + pool_size;
    int err_pipe[2] = {-1, -1};
    if (capture_stderr && pipe2(err_pipe, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    m_pid = fork();
    if (m_pid == 0) {
      if (err_pipe[1] >= 0) dup2(err_pipe[1], 2);
      setenv("HBQ_COORDINATOR_PORT", std::to_string(m_port).c_str(), 1);
      setenv("HBQ_TOP_PORT", std::to_string(m_top).c_str(), 1);
      if (write_log) {
        setenv("HBQ_WRITE_LOG", write_log, 1);
      } else {
        unsetenv("HBQ_WRITE_LOG");
      }
      execl(program, "coordinator", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (err_pipe[1] >= 0) ::close(err_pipe[1]);
    m_err = err_pipe[0];
    // Ready once it accepts; the probe's empty conversation is simply dropped by its servicer.
    const bool listening = zyk::test::eventually(
        [&] {
          const int fd = connect_loopback(m_port);
          if (fd >= 0) ::close(fd);
          return fd >= 0;
        },
        kWaitMs, std::chrono::milliseconds(20));
    if (!listening) ADD_FAILURE() << "coordinator did not start listening on " << m_port;
  }
  ~CoordinatorProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_err >= 0) ::close(m_err);
  }
  CoordinatorProcess(const CoordinatorProcess&) = delete;
  CoordinatorProcess& operator=(const CoordinatorProcess&) = delete;

  int port() const { return m_port; }
  std::string pool_port(int i) const { return std::to_string(m_port + i); }
  bool alive() const { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return m_pid; }
  // The program's resident memory in KiB (VmRSS), -1 when it cannot be read.
  long rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
  }

  // Reads the captured standard error stream until text has appeared count times in all (within
  // ms); false when it did not.
  bool wait_stderr(const std::string& text, int count, int ms = kWaitMs) {
    const int deadline = now_ms() + ms;
    while (occurrences(text) < count) {
      pollfd p{m_err, POLLIN, 0};
      if (m_err < 0 || poll(&p, 1, std::max(deadline - now_ms(), 0)) <= 0) return false;
      char chunk[4096];
      ssize_t n = read(m_err, chunk, sizeof chunk);
      if (n <= 0) return false;
      m_stderr.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  // How often text appears in what the captured stream holds by now (read without waiting).
  int stderr_count(const std::string& text) {
    wait_stderr(text, std::numeric_limits<int>::max(), 0);
    return occurrences(text);
  }
  // What the captured stream held when last read.
  const std::string& stderr_text() const { return m_stderr; }

 private:
  int occurrences(const std::string& text) const {
    int n = 0;
    for (size_t at = m_stderr.find(text); at != std::string::npos;
         at = m_stderr.find(text, at + text.size()))
      ++n;
    return n;
  }

  pid_t m_pid = -1;
  int m_err = -1;
  std::string m_stderr;
  int m_port = 0;
  int m_top = 0;
};

}  // namespace coord_test
