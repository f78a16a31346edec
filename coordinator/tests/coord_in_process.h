// The coordinator's servicer in this process, on a free loopback port, so a test can watch its
// pool and registry and shorten their times through the test hooks.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/net.h"
#include "protocol/activelist.h"
#include "protocol/globals.h"
#include "protocol/portmanager.h"
#include "protocol/tests/coord_peer.h"
#include "tests/support/eventually.h"

namespace coord_test {

// A fixture's acceptor: start_accepting() (from SetUp, after the hooks are set) listens and hands
// each accepted connection to serve() on the acceptor thread; stop_accepting() (from TearDown)
// sets m_stop, which the fixture's own threads may watch too, and ends the acceptor.
class InProcessCoordinatorTest : public ::testing::Test {
 protected:
  virtual void serve(int fd) = 0;

  void start_accepting() {
    m_listen_fd = listen_any(&m_port);
    ASSERT_GE(m_listen_fd, 0);
    m_acceptor = std::thread([this] {
      while (!m_stop.load()) {
        pollfd p{m_listen_fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int fd = zyk::platform::net::accept_socket(m_listen_fd);
        if (fd >= 0) serve(fd);
      }
    });
  }
  void stop_accepting() {
    m_stop.store(true);
    if (m_acceptor.joinable()) m_acceptor.join();
    if (m_listen_fd >= 0) ::close(m_listen_fd);
    m_listen_fd = -1;
  }

  // Polls cond for up to ms.
  static bool eventually(const std::function<bool()>& cond, int ms = kWaitMs) {
    return zyk::test::eventually(cond, ms);
  }
  static bool pool_full() { return g_portmanager.free_count() == g_portmanager.pool_size(); }
  // Neither a conference's timer nor a pairing's deadline comes within a test: a viewer is
  // nominated only by a wake-up it is owed.
  static void put_timers_out_of_reach() {
    constexpr long kOutOfReachMs = 3600 * 1000;
    Activelist::set_wake_ms(kOutOfReachMs);
    Portmanager::Timing lasting = g_portmanager.timing();
    lasting.pairing_ms = kOutOfReachMs;
    g_portmanager.set_timing(lasting);
  }

  int m_port = 0;
  std::atomic<bool> m_stop{false};

 private:
  int m_listen_fd = -1;
  std::thread m_acceptor;
};

}  // namespace coord_test
