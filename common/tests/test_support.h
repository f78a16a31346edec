// Helpers for the tests of zyk_common: exact-text death-test patterns and a child process run
// with its own environment (settings read at load time need a fresh process).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace zyk::test {

// A pattern that matches exactly text (death tests take extended regular expressions).
inline std::string exact(const std::string& text) {
  std::string re = "^";
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) re += '\\';
    re += c;
  }
  return re + "$";
}

struct Child_result {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string err;  // everything it wrote on its standard error stream
};

// Runs this test program again with only the test `filter`, with `env` added (name, value; a null
// value removes the name) and ZYK_TEST_CHILD=1 so that the child test knows it is one.
inline Child_result run_self(const std::string& filter,
                             const std::vector<std::pair<std::string, const char*>>& env) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    dup2(pipe_fds[1], 2);
    close(pipe_fds[1]);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);  // the child's test report is not ours to show
    for (const auto& [name, value] : env) {
      if (value) {
        setenv(name.c_str(), value, 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    setenv("ZYK_TEST_CHILD", "1", 1);
    std::string flag = "--gtest_filter=" + filter;
    execl("/proc/self/exe", "child", flag.c_str(), "--gtest_also_run_disabled_tests",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  Child_result result;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) result.err.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline bool is_child() { return getenv("ZYK_TEST_CHILD") != nullptr; }

}  // namespace zyk::test
