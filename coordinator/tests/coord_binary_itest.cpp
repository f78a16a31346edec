// The coordinator program driven by raw scripted peers: the exact messages of a pairing, a port
// in use, a second sender, and hostile input that must change nothing.
#include <fcntl.h>
#include <ifaddrs.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "coordinator/tests/coord_fixture.h"
#include "coordinator/tests/coord_process.h"
#include "tests/support/eventually.h"

namespace coord_test {
namespace {

constexpr int kQuietMs = 300;
// Longest wait for something the coordinator does on a 10 s clock (a pairing thread's wake-up,
// dropping a silent caller): the clock plus room for a loaded machine.
constexpr int kWakeUpBoundMs = 30000;

// What the coordinator writes to its standard error stream once a caller is in its conference,
// at most once a second.
constexpr char kAddedLine[] = " adding caller and entering process loop";
// What its log file gets for every caller that is in its conference.
constexpr char kAddedLogLine[] = " and entering procesing loop\n";

// The log file of a coordinator started with HBQ_WRITE_LOG, removed at the end.
class CoordinatorLog {
 public:
  explicit CoordinatorLog(pid_t coordinator) : m_path("/tmp/colog" + std::to_string(coordinator)) {}
  ~CoordinatorLog() { unlink(m_path.c_str()); }
  CoordinatorLog(const CoordinatorLog&) = delete;
  CoordinatorLog& operator=(const CoordinatorLog&) = delete;

  // Polls the file until text has appeared count times (within kWaitMs); each look reads it whole.
  bool shows(const std::string& text, int count) const {
    return zyk::test::eventually(
        [&] {
          std::stringstream log;
          log << std::ifstream(m_path).rdbuf();
          const std::string all = log.str();
          int seen = 0;
          for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++seen;
          }
          return seen >= count;
        },
        kWaitMs, std::chrono::milliseconds(20));
  }

 private:
  std::string m_path;
};


TEST(CoordinatorProgram, OnePairingExchangesExactlyTheseMessages) {
  CoordinatorProcess coord(3);
  // Cookies are drawn from 1: the listening Caller, the readiness probe, then our two callers.
  Pairing p = Pairing::join(coord.port(), "conf123", "alice");
  EXPECT_EQ(p.sender.next(), "Nominate 00000004 alice");
  p.sender.send("Approve 00000004 ");
  const std::string P = coord.pool_port(1);  // the lowest port of the pool goes first
  EXPECT_EQ(p.sender.next(), "Listen 00000004 " + P);
  p.sender.send("Listening 00000004 " + P);
  EXPECT_EQ(p.viewer.next(), "Connect 00000003 " + P);
  p.viewer.send("Connected 00000003 " + P);
  EXPECT_EQ(p.sender.next(), "Remoteseat Happy 00000004 " + P);
  p.sender.send("Sender Happy 00000004 " + P);
  EXPECT_EQ(p.viewer.next(), "Adios 00000004 ");
  EXPECT_TRUE(p.sender.silent_for(kQuietMs));

  // The sender is served again: the next viewer pairs on the port that is free first.
  Peer second = Peer::connect_to(coord.port());
  ASSERT_TRUE(handshake_viewer(second, "conf123", "bob"));
  EXPECT_EQ(p.sender.next(), "Nominate 00000005 bob");
  p.sender.send("Approve 00000005 ");
  EXPECT_EQ(p.sender.next(), "Listen 00000005 " + coord.pool_port(2));
}

TEST(CoordinatorProgram, ViewerWaitingBeforeTheSenderIsNominatedWhenItArrives) {
  CoordinatorProcess coord(3);
  Peer viewer = Peer::connect_to(coord.port());
  ASSERT_TRUE(handshake_viewer(viewer, "early", "eve"));
  Peer sender = Peer::connect_to(coord.port());
  ASSERT_TRUE(handshake_sender(sender, "early"));
  auto m = sender.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "Nominate " + word(*m, 1) + " eve");
}

TEST(CoordinatorProgram, EachWakeUpNominatesOneViewerAndSilentCallersAreDropped) {
  CoordinatorProcess coord(3, "");
  const CoordinatorLog log(coord.pid());
  // A handshake is over for the peer once it has written its phrases; the coordinator registers
  // the caller later, so the next one connects only after that (waiting order is join order).
  Peer first = Peer::connect_to(coord.port());
  ASSERT_TRUE(handshake_viewer(first, "two", "first"));
  ASSERT_TRUE(log.shows(kAddedLogLine, 1));
  Peer second = Peer::connect_to(coord.port());
  ASSERT_TRUE(handshake_viewer(second, "two", "second"));
  ASSERT_TRUE(log.shows(kAddedLogLine, 2));
  Peer silent = Peer::connect_to(coord.port());
  ASSERT_EQ(silent.next(), "HBQ Coordinator 1.2");

  Peer sender = Peer::connect_to(coord.port());
  ASSERT_TRUE(handshake_sender(sender, "two"));
  auto m = sender.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "Nominate " + word(*m, 1) + " first");  // the one that waited longest, at once
  // The next one at the pairing thread's next wake-up: at once when a signal was still latched,
  // else at its 10 s time-out (the bound leaves room for a busy machine).
  m = sender.next(kWakeUpBoundMs);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "Nominate " + word(*m, 1) + " second");
  // A caller that never says a word is dropped 10 s after its greeting, not held for ever.
  EXPECT_TRUE(silent.closed_within(kWakeUpBoundMs));
}

// A caller's line comes at its caller's pace: a burst of callers prints at most a line a second,
// and a line after one held back says how many were. Every caller is in the log file.
TEST(CoordinatorProgram, ABurstOfCallersPrintsAtMostALineASecond) {
  CoordinatorProcess coord(3, "", true);
  const CoordinatorLog log(coord.pid());
  const auto began = std::chrono::steady_clock::now();
  std::vector<Peer> callers;
  auto join = [&] {
    callers.push_back(Peer::connect_to(coord.port()));
    return handshake_viewer(callers.back(), "burst", "v" + std::to_string(callers.size()));
  };
  constexpr int kBurst = 40;
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(join());
  ASSERT_TRUE(log.shows(kAddedLogLine, kBurst));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - began)
                           .count();
  EXPECT_LE(coord.stderr_count(kAddedLine), 2 + seconds);

  // Each caller is printed, or counted in the held-back count of a line printed after it. One
  // more caller at a time until the newest is printed: then every caller is accounted for.
  const std::string held_line = std::string(kAddedLine) + " (";
  int printed = 0, held = 0;
  auto tally = [&] {
    coord.stderr_count(kAddedLine);  // takes in what has been written by now
    const std::string& text = coord.stderr_text();
    printed = held = 0;
    for (size_t at = text.find(kAddedLine); at != std::string::npos;
         at = text.find(kAddedLine, at + 1)) {
      ++printed;
      if (text.compare(at, held_line.size(), held_line) == 0)
        held += std::atoi(text.c_str() + at + held_line.size());
    }
    return printed + held;
  };
  const bool all_counted = zyk::test::eventually(
      [&] {
        if (!join() || !log.shows(kAddedLogLine, static_cast<int>(callers.size()))) return false;
        return tally() == static_cast<int>(callers.size());
      },
      kWaitMs, std::chrono::milliseconds(50));
  ASSERT_TRUE(all_counted) << coord.stderr_text();
  const auto all_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now() - began)
                               .count();
  EXPECT_LE(printed, 2 + all_seconds) << coord.stderr_text();
  EXPECT_GT(held, 0) << coord.stderr_text();
}

TEST(CoordinatorProgram, WritesItsLogOnlyWhenAskedTo) {
  std::string path;
  {
    CoordinatorProcess coord(3, "");
    path = "/tmp/colog" + std::to_string(coord.pid());
    Pairing p = Pairing::join(coord.port(), "logged");
    p.run_to_end();
  }
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_NE(text.str().find("standalone coordinator here\n"), std::string::npos);
  EXPECT_NE(text.str().find("coordinator listening on "), std::string::npos);
  unlink(path.c_str());

  // The log is opened, when asked for, before the program listens, so being served is enough.
  CoordinatorProcess quiet(3);
  EXPECT_NE(access(("/tmp/colog" + std::to_string(quiet.pid())).c_str(), F_OK), 0);
}

TEST(CoordinatorProgram, PortInUseIsRetiredAndAnotherPortIssued) {
  CoordinatorProcess coord(3);
  Pairing p = Pairing::join(coord.port(), "busy");
  p.nominated();
  p.approved();
  const std::string retired = p.P;
  EXPECT_EQ(retired, coord.pool_port(1));
  {
    Held_port held(retired);
    ASSERT_TRUE(held.held());
    p.sender.send("Port_In_Use " + p.V + " " + retired);
    auto m = p.sender.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, "Listen " + p.V + " " + coord.pool_port(2));
  }
  p.P = coord.pool_port(2);
  p.listening();
  p.completed();

  // Three more pairings cycle through the two other ports; the retired one is not handed out.
  for (int i = 0; i < 3; ++i) {
    Pairing q = Pairing::join(coord.port(), "busy" + std::to_string(i));
    q.run_to_end();
    EXPECT_NE(q.P, retired);
  }
}

// A sender's word that a port is in use is tried: a port nobody holds is not retired, and the
// pairing goes on on it.
TEST(CoordinatorProgram, PortInUseThatNobodyHoldsIsNotRetired) {
  CoordinatorProcess coord(3);
  Pairing p = Pairing::join(coord.port(), "not-busy");
  p.nominated();
  p.approved();
  p.sender.send("Port_In_Use " + p.V + " " + p.P);
  p.listening();  // the next message the sender gets is no Listen of another port
  p.completed();
  // The pool hands ports out in turn: the next three pairings go through all of it.
  bool served_again = false;
  for (int i = 0; i < 3; ++i) {
    Pairing q = Pairing::join(coord.port(), "not-busy-" + std::to_string(i));
    q.run_to_end();
    served_again = served_again || q.P == p.P;
  }
  EXPECT_TRUE(served_again) << "the port was retired";
}

// What the senders of one origin may retire is bounded, even of ports really held: a pairing
// retires at most two, then ends; the origin at most four at once, after which a port is handed
// back at once and its pairing ends. The retired ports stay out, the others serve.
TEST(CoordinatorProgram, RetirementsAreBoundedPerPairingAndPerOrigin) {
  constexpr int kPool = 8;
  CoordinatorProcess coord(kPool);
  // Each port is taken by some program once it is issued (one held before would not be issued).
  std::vector<std::unique_ptr<Held_port>> held;
  auto hold = [&held](const std::string& port) {
    held.push_back(std::make_unique<Held_port>(port));
    EXPECT_TRUE(held.back()->held()) << port;
  };
  // The Listen that answers a claim.
  auto claim = [&hold](Pairing& p) {
    hold(p.P);
    p.sender.send("Port_In_Use " + p.V + " " + p.P);
    return p.sender.next();
  };
  // A claim that ends the pairing: its viewer is hung up on, and no Listen came before.
  auto claim_ends = [&hold](Pairing& p) {
    hold(p.P);
    p.sender.send("Port_In_Use " + p.V + " " + p.P);
    EXPECT_TRUE(p.viewer.closed_within(kWaitMs)) << "the pairing went on";
    constexpr int kNoListenMs = 300;  // a Listen would have come before the hang-up
    EXPECT_TRUE(p.sender.silent_for(kNoListenMs)) << "another port was issued";
  };
  Pairing first = Pairing::join(coord.port(), "squat");
  first.nominated();
  first.approved();
  for (int reissue = 0; reissue < 2; ++reissue) {
    auto m = claim(first);
    ASSERT_TRUE(m) << "reissue " << reissue;
    EXPECT_EQ(*m, "Listen " + first.V + " " + coord.pool_port(2 + reissue));
    first.P = word(*m, 2);
  }
  claim_ends(first);  // a third port for one pairing

  Peer viewer = Peer::connect_to(coord.port());
  ASSERT_TRUE(handshake_viewer(viewer, "squat", "second"));
  Pairing second;
  second.sender = std::move(first.sender);
  second.viewer = std::move(viewer);
  second.nominated("second");
  second.approved();
  EXPECT_EQ(second.P, coord.pool_port(4));
  auto m = claim(second);  // the origin's fourth
  ASSERT_TRUE(m);
  second.P = word(*m, 2);
  EXPECT_EQ(second.P, coord.pool_port(5));
  claim_ends(second);  // a fifth retired port for one origin

  held.clear();
  for (int n = 0; n < kPool; ++n) {
    Pairing q = Pairing::join(coord.port(), "after-squat-" + std::to_string(n));
    q.run_to_end();
    if (HasFatalFailure()) return;
    for (int i = 1; i <= 4; ++i) EXPECT_NE(q.P, coord.pool_port(i)) << "a retired port served";
  }
}

TEST(CoordinatorProgram, SecondSenderIsRejectedAndMayJoinUnderAnotherID) {
  CoordinatorProcess coord(3, "");
  const CoordinatorLog log(coord.pid());
  Peer first = Peer::connect_to(coord.port());
  ASSERT_TRUE(handshake_sender(first, "dup"));
  ASSERT_TRUE(log.shows(kAddedLogLine, 1));  // the first is the conference's sender
  Peer second = Peer::connect_to(coord.port());
  ASSERT_TRUE(handshake_sender(second, "dup"));
  std::vector<std::string> seen;
  EXPECT_TRUE(second.closed_within(kWaitMs, &seen));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "RejectedSender " + word(seen[0], 1) + " ");
  EXPECT_EQ(word(seen[0], 1).size(), 8u);

  // The first sender's conference is untouched, also after the refused one has gone.
  Peer viewer = Peer::connect_to(coord.port());
  ASSERT_TRUE(handshake_viewer(viewer, "dup", "v1"));
  auto m = first.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rfind("Nominate ", 0), 0u);

  // What a sender with uniquifying on does next: the same sender under "dup_1".
  Peer retry = Peer::connect_to(coord.port());
  ASSERT_TRUE(handshake_sender(retry, "dup_1"));
  Peer viewer2 = Peer::connect_to(coord.port());
  ASSERT_TRUE(handshake_viewer(viewer2, "dup_1", "v2"));
  m = retry.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "Nominate " + word(*m, 1) + " v2");
}

TEST(CoordinatorProgram, CallersWithoutRoleOrConferenceAreNotServed) {
  CoordinatorProcess coord(3);
  struct Case {
    const char* name;
    std::vector<std::string> phrases;
  };
  const Case cases[] = {
      {"unknown kind", {"HBQ Caller is whatever"}},
      {"no label", {"garbage"}},
      {"empty conference ID", {"HBQ Caller is Sender", "HBQ Sender 1.2", "From Sender join "}},
      {"viewer, empty ID",
       {"HBQ Caller is Remoteseat", "HBQ Remoteseat 1.2", "From Remoteseat name n",
        "From Remoteseat join "}},
  };
  for (const Case& c : cases) {
    Peer peer = Peer::connect_to(coord.port());
    ASSERT_EQ(peer.next(), "HBQ Coordinator 1.2") << c.name;
    for (const std::string& phrase : c.phrases) peer.send(phrase);
    EXPECT_TRUE(peer.closed_within(kWaitMs)) << c.name;
  }
  // A caller that leaves in the middle of its handshake leaves no conference behind: a sender of
  // that ID is not refused.
  {
    Peer gone = Peer::connect_to(coord.port());
    ASSERT_EQ(gone.next(), "HBQ Coordinator 1.2");
    gone.send("HBQ Caller is Sender");
  }
  Peer sender = Peer::connect_to(coord.port());
  ASSERT_TRUE(handshake_sender(sender, "half"));
  EXPECT_TRUE(sender.silent_for(kQuietMs));
  EXPECT_TRUE(coord.alive());
}

// The address of this host that is not loopback, if it has one.
std::optional<in_addr_t> outside_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<in_addr_t> found;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    in_addr_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if ((ntohl(a) >> 24) != 127) found = a;
  }
  freeifaddrs(list);
  return found;
}

TEST(CoordinatorProgram, SenderFromAnotherAddressIsNotServed) {
  auto address = outside_address();
  if (!address) GTEST_SKIP() << "no address besides loopback";
  CoordinatorProcess coord(3);
  Peer sender = Peer::connect_to(coord.port(), *address);
  ASSERT_TRUE(sender.ok());
  ASSERT_TRUE(handshake_sender(sender, "remote"));
  EXPECT_TRUE(sender.closed_within(kWaitMs));
  // A viewer from there is served as usual.
  Peer viewer = Peer::connect_to(coord.port(), *address);
  ASSERT_TRUE(handshake_viewer(viewer, "remote", "v"));
  EXPECT_TRUE(viewer.silent_for(kQuietMs));
}

// Hostile input in the middle of a pairing (after "Listen "): each line is one attack, sent by
// the sender or the viewer; nothing may reach either party, the process lives, and the pairing
// then completes normally.
struct Attack {
  const char* name;
  bool from_sender;
  std::function<std::string(const Pairing&, const std::string& other_viewer)> message;
};

std::ostream& operator<<(std::ostream& os, const Attack& a) { return os << a.name; }

class HostileInput : public ::testing::TestWithParam<Attack> {};

TEST_P(HostileInput, ChangesNothing) {
  CoordinatorProcess coord(3);
  // A viewer of another conference, whose cookie the attacks may name.
  Peer stranger = Peer::connect_to(coord.port());
  ASSERT_TRUE(handshake_viewer(stranger, "other", "x"));
  Pairing p = Pairing::join(coord.port(), "target");
  p.nominated();
  // The stranger was the first caller after the probe: cookie 3.
  const std::string stranger_cookie = "00000003";
  p.approved();

  const Attack& attack = GetParam();
  std::string message = attack.message(p, stranger_cookie);
  if (attack.from_sender) {
    p.sender.send_raw(message);
  } else {
    p.viewer.send_raw(message);
  }
  EXPECT_TRUE(p.sender.silent_for(kQuietMs));
  EXPECT_TRUE(p.viewer.silent_for(kQuietMs));
  EXPECT_TRUE(stranger.silent_for(10));
  EXPECT_TRUE(coord.alive());

  p.listening();
  p.completed();
  EXPECT_TRUE(coord.alive());
}

std::string nul(const std::string& s) { return s + std::string(1, '\0'); }

const Attack kAttacks[] = {
    // keywords from the wrong role
    {"viewer approves", false, [](auto& p, auto&) { return nul("Approve " + p.V + " "); }},
    {"viewer listening", false, [](auto& p, auto&) { return nul("Listening " + p.V + " " + p.P); }},
    {"viewer sender happy", false,
     [](auto& p, auto&) { return nul("Sender Happy " + p.V + " " + p.P); }},
    {"viewer port in use", false,
     [](auto& p, auto&) { return nul("Port_In_Use " + p.V + " " + p.P); }},
    {"sender connected", true, [](auto& p, auto&) { return nul("Connected " + p.V + " " + p.P); }},
    {"sender failed", true, [](auto& p, auto&) { return nul("Failed " + p.V + " "); }},
    {"sender nominates", true, [](auto& p, auto&) { return nul("Nominate " + p.V + " z"); }},
    {"sender says adios", true, [](auto& p, auto&) { return nul("Adios " + p.V + " "); }},
    // ports and cookies that are not this pairing's
    {"port never issued", true, [](auto& p, auto&) { return nul("Listening " + p.V + " 1"); }},
    {"port out of range", true, [](auto& p, auto&) { return nul("Listening " + p.V + " 99999"); }},
    {"port with leading zero", true,
     [](auto& p, auto&) { return nul("Listening " + p.V + " 0" + p.P); }},
    {"happy on a port not issued", true,
     [](auto& p, auto&) { return nul("Sender Happy " + p.V + " 1"); }},
    {"in use on a port not issued", true,
     [](auto& p, auto&) { return nul("Port_In_Use " + p.V + " 1"); }},
    {"listening for another conference's viewer", true,
     [](auto& p, auto& other) { return nul("Listening " + other + " " + p.P); }},
    {"approve another conference's viewer", true,
     [](auto&, auto& other) { return nul("Approve " + other + " "); }},
    {"cookie zero", true, [](auto& p, auto&) { return nul("Listening 00000000 " + p.P); }},
    {"cookie too wide", true,
     [](auto& p, auto&) { return nul("Listening 1FFFFFFFF0 " + p.P); }},
    {"no info", true, [](auto& p, auto&) { return nul("Listening " + p.V); }},
    // garbage
    {"no keyword", true, [](auto&, auto&) { return nul("Hello there"); }},
    {"keyword without blank", true, [](auto& p, auto&) { return nul("Listening" + p.V); }},
    {"empty messages", false, [](auto&, auto&) { return std::string(5, '\0'); }},
    {"binary bytes", false,
     [](auto&, auto&) { return std::string("\xff\xfe\x01Connected \x80\x00\x7f", 16); }},
    {"over-long message", true,
     [](auto& p, auto&) { return nul("Listening " + p.V + " " + p.P + std::string(5000, 'x')); }},
    {"over-long from the viewer", false,
     [](auto&, auto&) { return nul(std::string(3000, 'y')); }},
};

INSTANTIATE_TEST_SUITE_P(Table, HostileInput, ::testing::ValuesIn(kAttacks),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

TEST(CoordinatorProgram, VanishedCallersLeaveTheCoordinatorServing) {
  CoordinatorProcess coord(2, "");
  const CoordinatorLog log(coord.pid());
  {
    // The viewer vanishes after its port was issued: the sender's report goes nowhere.
    Pairing p = Pairing::join(coord.port(), "gone");
    p.nominated();
    p.approved();
    p.viewer.close();
    // Its service has ended (the readiness probe's was the first), so the report finds it gone.
    ASSERT_TRUE(log.shows("exiting listener servicer thread", 2));
    p.sender.send("Listening " + p.V + " " + p.P);
    EXPECT_TRUE(p.sender.silent_for(kQuietMs));
    // The sender vanishes while its viewer waits for "Connect ".
    Pairing q = Pairing::join(coord.port(), "gone2");
    q.nominated();
    q.approved();
    q.sender.close();
    EXPECT_TRUE(q.viewer.silent_for(kQuietMs));
  }
  // Hard closes in every state, then a normal pairing still works.
  for (int i = 0; i < 5; ++i) {
    Peer a = Peer::connect_to(coord.port());
    a.send_raw("HBQ Caller is Sen");
  }
  EXPECT_TRUE(coord.alive());
  // Both pool ports are taken by the abandoned pairings above and come back only later, so the
  // new pairing's "Approve " waits; its nomination still arrives.
  Pairing r = Pairing::join(coord.port(), "after");
  r.nominated();
  EXPECT_TRUE(coord.alive());
}

// Test delays for the port pool are taken with one warning that says they are on; delays that do
// not rise in their order are refused with one warning, and the real ones stay.
TEST(CoordinatorProgram, TestOnlyPoolDelaysAreAnnouncedOrRefused) {
  const std::string key = "HBQ_TEST_ONLY_POOL_DELAYS_MS";
  struct Case {
    const char* value;
    std::string warning;
  };
  for (const Case& c :
       {Case{"1000,2000,3000", key + ": test delays, not for use outside tests: pairing 1000 ms, "
                                     "abandoned 2000 ms, retired 3000 ms\n"},
        Case{"1000,3000,2000", key + ": pairing 1000 ms, abandoned 3000 ms, retired 2000 ms do "
                                     "not rise in that order; ignored\n"}}) {
    setenv(key.c_str(), c.value, 1);
    CoordinatorProcess coord(1, nullptr, true);
    unsetenv(key.c_str());
    EXPECT_TRUE(coord.wait_stderr(c.warning, 1)) << c.value;
    // Written before the program listened: all of it is in the pipe by now.
    EXPECT_FALSE(coord.wait_stderr(key, 2, 0)) << c.value;
  }
}

}  // namespace
}  // namespace coord_test
