// The real coordinator program on a free port, started and stopped by pid, and the scripted
// steps of a pairing against it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "protocol/tests/coord_peer.h"

namespace coord_test {

class CoordinatorProcess {
 public:
  // A pool of pool_size ports above a free coordinator port.
  explicit CoordinatorProcess(int pool_size) {
    m_port = free_port();
    if (m_port + pool_size > 65535) m_port = 65535 - pool_size;
    m_top = m_port + pool_size;
    m_pid = fork();
    if (m_pid == 0) {
      setenv("HBQ_COORDINATOR_PORT", std::to_string(m_port).c_str(), 1);
      setenv("HBQ_TOP_PORT", std::to_string(m_top).c_str(), 1);
      unsetenv("HBQ_WRITE_LOG");
      execl(COORDINATOR_BIN, "coordinator", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once it accepts; the probe's empty conversation is simply dropped by its servicer.
    const int deadline = now_ms() + kWaitMs;
    while (now_ms() < deadline) {
      int fd = connect_loopback(m_port);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      usleep(20000);
    }
    ADD_FAILURE() << "coordinator did not start listening on " << m_port;
  }
  ~CoordinatorProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  CoordinatorProcess(const CoordinatorProcess&) = delete;
  CoordinatorProcess& operator=(const CoordinatorProcess&) = delete;

  int port() const { return m_port; }
  std::string pool_port(int i) const { return std::to_string(m_port + i); }
  bool alive() const { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }

 private:
  pid_t m_pid = -1;
  int m_port = 0;
  int m_top = 0;
};

// One sender and one viewer of a conference, walked through the coordinator's messages. Each step
// checks what the coordinator sends and records the cookies and the port.
struct Pairing {
  Peer sender;
  Peer viewer;
  std::string S;  // the sender's cookie at the coordinator
  std::string V;  // the viewer's
  std::string P;  // the data port issued

  static Pairing join(int coord_port, const std::string& conf, const std::string& nick = "nick") {
    Pairing p;
    p.sender = Peer::connect_to(coord_port);
    EXPECT_TRUE(handshake_sender(p.sender, conf));
    p.viewer = Peer::connect_to(coord_port);
    EXPECT_TRUE(handshake_viewer(p.viewer, conf, nick));
    return p;
  }

  // "Nominate V nick" arrives at the sender.
  void nominated(const std::string& nick = "nick") {
    auto m = sender.next();
    ASSERT_TRUE(m) << "no Nominate";
    V = word(*m, 1);
    EXPECT_EQ(*m, "Nominate " + V + " " + nick);
  }
  // "Approve V" answered with "Listen V P".
  void approved() {
    sender.send("Approve " + V + " ");
    auto m = sender.next();
    ASSERT_TRUE(m) << "no Listen";
    P = word(*m, 2);
    EXPECT_EQ(*m, "Listen " + V + " " + P);
  }
  // "Listening V P" forwarded to the viewer as "Connect S P".
  void listening() {
    sender.send("Listening " + V + " " + P);
    auto m = viewer.next();
    ASSERT_TRUE(m) << "no Connect";
    S = word(*m, 1);
    EXPECT_EQ(*m, "Connect " + S + " " + P);
  }
  // "Connected S P" forwarded to the sender, confirmed, and the viewer gets its farewell.
  void completed() {
    viewer.send("Connected " + S + " " + P);
    EXPECT_EQ(sender.next(), "Remoteseat Happy " + V + " " + P);
    sender.send("Sender Happy " + V + " " + P);
    EXPECT_EQ(viewer.next(), "Adios " + V + " ");
  }
  void run_to_end() {
    nominated();
    approved();
    listening();
    completed();
  }
};

}  // namespace coord_test
