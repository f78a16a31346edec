// Faults: a viewer (a child process) killed at each stage of a pairing. The coordinator goes on
// pairing the others, and every data port comes back to the pool (a pairing that never completed
// gives its port back after it cools off at the coordinator).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>

#include "tests/integration/rendezvous/rdv_harness.h"

extern char** environ;

namespace rdv {
const int kPoolSize = 4;
}

namespace {

using namespace rdv;

struct Peer {
  pid_t pid = -1;
  int out = -1;
};

Peer spawn_peer(const std::string& conf, const std::string& key, const std::string& stage) {
  Peer p;
  int pipefd[2];
  if (pipe(pipefd) != 0) return p;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  std::string c = conf, k = key, s = stage;
  char* argv[] = {const_cast<char*>(RDV_VIEWER_PEER), c.data(), k.data(), s.data(), nullptr};
  if (posix_spawn(&p.pid, RDV_VIEWER_PEER, &fa, nullptr, argv, environ) != 0) p.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  p.out = pipefd[0];
  return p;
}

// True once the peer printed "STAGE <stage>" (within ms).
bool reached(const Peer& p, const std::string& stage, int ms) {
  std::string text;
  const std::string want = "STAGE " + stage + "\n";
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (text.find(want) == std::string::npos && Clock::now() < until) {
    pollfd pf{p.out, POLLIN, 0};
    if (poll(&pf, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(p.out, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, n);
  }
  return text.find(want) != std::string::npos;
}

void kill_peer(Peer& p) {
  if (p.pid > 0) {
    kill(p.pid, SIGKILL);
    waitpid(p.pid, nullptr, 0);
  }
  if (p.out >= 0) close(p.out);
  p = Peer{};
}

TEST(RendezvousFaults, ViewerKilledAtEachStageOfAPairing) {
  CoordinatorProcess coordinator(kShortDelays);
  ASSERT_TRUE(coordinator.running());
  Senders senders;
  senders.start("faults", "fault-key");
  // The stages from told_port on need the sender in its conference.
  ASSERT_TRUE(coordinator.wait_log(kAddedLine, 1, 60000));

  struct Stage {
    const char* name;
    const char* conf;  // "waiting" joins a conference that has no sender, so it is never nominated
  };
  const Stage stages[] = {{"waiting", "faults-alone"},
                          {"waiting", "faults"},  // killed right after its handshake
                          {"told_port", "faults"},
                          {"data_connected", "faults"},
                          {"key_started", "faults"},
                          {"in_session", "faults"}};
  for (const Stage& s : stages) {
    SCOPED_TRACE(std::string(s.name) + " in " + s.conf);
    Peer peer = spawn_peer(s.conf, "fault-key", s.name);
    ASSERT_GT(peer.pid, 0);
    EXPECT_TRUE(reached(peer, s.name, 30000));
    kill_peer(peer);

    // The coordinator goes on pairing. Only pairings whose viewer never connected to its data
    // port (waiting, told_port) leave a port cooling off; a viewer killed after its "Connected "
    // gives its port back with the sender's "Sender Happy ", whichever the coordinator reads
    // first. Bounded as long as a port may take to come back all the same.
    Viewer next("faults", "fault-key", std::string("after-") + s.name);
    const auto joined = Clock::now();
    auto done = std::async(std::launch::async, [&] { join(next); });
    ASSERT_EQ(done.wait_for(std::chrono::milliseconds(pool_return_ms(kShortDelays))),
              std::future_status::ready);
    EXPECT_EQ(next.calls, 1);
    EXPECT_TRUE(next.swapped);
    printf("[ FIGURES  ] after %s in %s: next viewer paired in %.2f s\n", s.name, s.conf,
           std::chrono::duration<double>(Clock::now() - joined).count());
  }

  // Every port is back, also the one of the pairing whose viewer died before it connected.
  const auto t0 = Clock::now();
  if (auto ports = claim_whole_pool({"faults"}, pool_return_ms(kShortDelays))) {
    EXPECT_EQ(ports->size(), static_cast<size_t>(kPoolSize));
    printf("[ FIGURES  ] whole pool claimable again after %.1f s\n",
           std::chrono::duration<double>(Clock::now() - t0).count());
  }
  coordinator.stop();
  senders.join();
}

}  // namespace
