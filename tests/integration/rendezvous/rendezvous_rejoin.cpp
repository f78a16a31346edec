// The sender's rendezvous thread outlives whatever happens at the coordinator: a keyless local
// caller that holds the sender's conference ID, and a coordinator killed and started again. In
// both the thread (and this process around it, as the application would be) runs on, joins again
// and the next viewer pairs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "platform/net.h"
#include "protocol/sender_entry.h"
#include "tests/integration/rendezvous/rdv_harness.h"

namespace rdv {
const int kPoolSize = 4;
}

namespace {

using namespace rdv;
namespace net = zyk::platform::net;

constexpr int kWaitMs = 60000;
// What the coordinator's log file gets for every caller it turns away from a conference.
constexpr char kRejectedLine[] = "rejecting caller ";

// A caller on this host that says it is the sender of conf and nothing else: no key, no bridge.
int keyless_sender(const std::string& conf) {
  int fd = net::tcp_socket();
  in_addr lo{htonl(INADDR_LOOPBACK)};
  if (fd < 0 || net::connect_to(fd, lo, coordinator_port()) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  std::string hello;
  if (!read_string(fd, &hello, kEventMs) || !send_string(fd, "HBQ Caller is Sender") ||
      !send_string(fd, "HBQ Sender 1.2") || !send_string(fd, "From Sender join " + conf)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A viewer of conf joins; true once it has paired and swapped its token. *seconds: how long it took.
bool viewer_pairs(const std::string& conf, const std::string& key, double* seconds) {
  Viewer v(conf, key, "rejoin-" + conf);
  const auto t0 = Clock::now();
  auto done = std::async(std::launch::async, [&] { join(v); });
  if (done.wait_for(std::chrono::milliseconds(kPoolReturnMs)) != std::future_status::ready) {
    ADD_FAILURE() << "viewer of " << conf << " never paired";
    done.wait();
    return false;
  }
  *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return v.calls == 1 && v.swapped;
}

class RendezvousRejoin : public ::testing::Test {
 protected:
  void SetUp() override {
    Sender_rejoin quick;
    quick.first_ms = 100;
    quick.max_ms = 400;
    set_sender_rejoin(quick);
  }
  void TearDown() override { set_sender_rejoin(Sender_rejoin{}); }
};

TEST_F(RendezvousRejoin, SenderWhoseIdIsHeldByAKeylessCallerRunsOnAndJoinsOnceItIsFree) {
  CoordinatorProcess coordinator;
  ASSERT_TRUE(coordinator.running());
  int hostile = keyless_sender("conf123");
  ASSERT_GE(hostile, 0);
  ASSERT_TRUE(coordinator.wait_log(kAddedLine, 1, kWaitMs));
  Senders senders;
  senders.start("conf123", "real-key");
  // Turned away more than once: the thread lives and keeps asking.
  ASSERT_TRUE(coordinator.wait_log(kRejectedLine, 2, kWaitMs));
  const auto freed = Clock::now();
  close(hostile);
  double seconds = 0;
  EXPECT_TRUE(viewer_pairs("conf123", "real-key", &seconds));
  printf("[ FIGURES  ] ID held by a keyless caller: viewer paired %.2f s after it left\n",
         std::chrono::duration<double>(Clock::now() - freed).count());
}

TEST_F(RendezvousRejoin, SenderJoinsARestartedCoordinatorAgain) {
  auto coordinator = std::make_unique<CoordinatorProcess>();
  ASSERT_TRUE(coordinator->running());
  Senders senders;
  senders.start("restarted", "restart-key");
  double seconds = 0;
  ASSERT_TRUE(viewer_pairs("restarted", "restart-key", &seconds));

  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE(restart);
    coordinator->stop();
    const auto t0 = Clock::now();
    coordinator = std::make_unique<CoordinatorProcess>();
    ASSERT_TRUE(coordinator->running());
    EXPECT_TRUE(viewer_pairs("restarted", "restart-key", &seconds));
    printf("[ FIGURES  ] coordinator restart %d: viewer paired %.2f s after the restart\n", restart,
           std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

}  // namespace
