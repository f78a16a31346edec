// How remoteseat tells a join that came to nothing: stopped while no coordinator answered, it
// says so; against a coordinator (its servicer, run in this process with the unpaired wait
// shortened) where no sender of the conference ever comes, the coordinator stops keeping the
// viewer waiting, and remoteseat says that no sender came, not that a conference, key or host was
// wrong.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "coordinator/admission.h"
#include "coordinator/servicer.h"
#include "platform/net.h"
#include "protocol/activelist.h"
#include "protocol/caller.h"

namespace {

// The coordinator's unpaired wait here (5 minutes outside the tests).
constexpr long kUnpairedMs = 500;
// Bound on the whole run: remoteseat ends soon after the coordinator lets it go.
constexpr int kRunLimitMs = 120000;

int listen_on_loopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Everything fd yields until its end or the deadline.
std::string read_to_end(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) break;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, size_t(n));
  }
  return out;
}

// Everything fd yields until text is among it (or the end, or the deadline).
std::string read_until(int fd, const std::string& text,
                       std::chrono::steady_clock::time_point deadline) {
  std::string out;
  char buffer[4096];
  while (out.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) break;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, size_t(n));
  }
  return out;
}

// Stopped by SIGTERM while nothing answers at the coordinator's port (bound, never listening,
// so no other program takes it meanwhile): remoteseat says that it reached no coordinator.
TEST(RemoteseatJoin, StoppedBeforeAnyCoordinatorAnswered) {
  const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);

  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(err[1], 2);
    setenv("HBQ_COORDINATOR_PORT", std::to_string(port).c_str(), 1);
    unsetenv("HBQ_CONFERENCE_KEY");
    unsetenv("DISPLAY");
    execl(REMOTESEAT_BIN, "remoteseat", "127.0.0.1", "nobody-answers", nullptr);
    _exit(127);
  }
  close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunLimitMs);
  std::string said = read_until(err[0], "unable to contact hbq coordinator", deadline);
  kill(pid, SIGTERM);
  said += read_to_end(err[0], deadline);
  close(err[0]);
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(held);

  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 1) << said;
  EXPECT_NE(said.find("remoteseat: stopped by SIGTERM\nremoteseat: no session: no coordinator "
                      "reached on host 127.0.0.1 port " +
                      std::to_string(port) + "\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("paired this viewer"), std::string::npos) << said;
}

TEST(RemoteseatJoin, NoSenderCameBeforeTheCoordinatorStoppedWaiting) {
  Caller::Limits limits;
  limits.unpaired_ms = kUnpairedMs;
  Caller::set_limits(limits);
  Activelist::set_wake_ms(100);
  // Servicer threads release their place as their last step, possibly after the test: never
  // destroyed.
  static Admission& admission = *new Admission(Admission::Limits{16, 16, 0});

  int port = 0;
  const int listener = listen_on_loopback(&port);
  ASSERT_GE(listener, 0);
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop.load()) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = zyk::platform::net::accept_socket(listener);
      if (fd >= 0) serve_accepted(fd, admission);
    }
  });

  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(err[1], 2);
    setenv("HBQ_COORDINATOR_PORT", std::to_string(port).c_str(), 1);
    unsetenv("HBQ_CONFERENCE_KEY");
    unsetenv("DISPLAY");
    execl(REMOTESEAT_BIN, "remoteseat", "127.0.0.1", "nobody-sends-here", nullptr);
    _exit(127);
  }
  close(err[1]);
  const std::string said =
      read_to_end(err[0], std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunLimitMs));
  close(err[0]);
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  stop.store(true);
  acceptor.join();
  close(listener);
  Caller::set_limits(Caller::Limits{});
  Activelist::set_wake_ms(Conference::kWakeMs);

  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 1) << said;
  EXPECT_NE(said.find("remoteseat: no session: no sender of this conference came before the "
                      "coordinator stopped keeping this viewer waiting\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("wrong conference, key or host"), std::string::npos) << said;
}

}  // namespace
