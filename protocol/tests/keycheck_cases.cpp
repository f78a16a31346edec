// The conference-key check between two real ends, and against a scripted peer that misbehaves.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <sstream>
#include <ostream>
#include <thread>

#include "common/tests/test_support.h"
#include "common/tests/log_capture.h"
#include "protocol/bridge.h"
#include "protocol/connection.h"
#include "protocol/tests/coord_peer.h"
#include "protocol/tests/keycheck_support.h"

extern char** environ;

namespace {

using namespace keycheck_test;

struct KeyPair {
  const char* name;
  std::string sender_key;
  std::string viewer_key;
  bool match;
};

std::ostream& operator<<(std::ostream& os, const KeyPair& k) { return os << k.name; }

// Both ends as the system runs them; the sender closes its end on a mismatch as the servicer does.
std::pair<int, int> run_both(const std::string& sender_key, const std::string& viewer_key) {
  auto [a, b] = stream_pair();
  auto sender = std::async(std::launch::async, [a = a, &sender_key] {
    Connection c(a);
    return compare_keys(sender_key.c_str(), KeySide::sender, c);
  });
  Connection v(b);
  int viewer = compare_keys(viewer_key.c_str(), KeySide::viewer, v);
  return {sender.get(), viewer};
}

class KeyPairs : public testing::TestWithParam<KeyPair> {};

TEST_P(KeyPairs, BothEndsAgreeOnTheOutcome) {
  const KeyPair& k = GetParam();
  zyk::test::log_capture capture;
  auto [sender, viewer] = run_both(k.sender_key, k.viewer_key);
  std::string err = capture.text();
  EXPECT_EQ(sender, k.match ? 1 : 0);
  EXPECT_EQ(viewer, k.match ? 1 : 0);
  if (k.match) {
    EXPECT_EQ(err.find("keys do not match"), std::string::npos) << err;
  } else {
    // Once per failed exchange: the sender refuses, the viewer then finds its end closed.
    EXPECT_NE(err.find("HBQ: keys do not match\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("different length"), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyPairs,
    testing::Values(KeyPair{"equal", "s3cret-key", "s3cret-key", true},
                    KeyPair{"both_empty", "", "", true},
                    KeyPair{"long", std::string(300, 'k'), std::string(300, 'k'), true},
                    KeyPair{"differ_at_odd_index", "abcdef", "aXcdef", false},
                    KeyPair{"differ_at_even_index", "abcdef", "Xbcdef", false},
                    KeyPair{"viewer_shorter", "abcdef", "abcde", false},
                    KeyPair{"sender_empty", "", "x", false},
                    KeyPair{"viewer_empty", "x", "", false}),
    [](const testing::TestParamInfo<KeyPair>& i) { return std::string(i.param.name); });

// The frame transport follows on the same socket: bytes after the exchange must stay there.
TEST(KeyCheck, SenderLeavesBytesAfterTheViewersProofInTheSocket) {
  auto [a, b] = stream_pair();
  const std::string key = "tail-key";
  auto sender = std::async(std::launch::async, [a = a, &key] {
    Connection c(a);
    int r = compare_keys(key.c_str(), KeySide::sender, c);
    Bytes rest = read_n(a, 4);
    return std::make_pair(r, std::string(rest.begin(), rest.end()));
  });
  Bytes vn = random_bytes(16);
  ASSERT_TRUE(write_bytes(b, vn));
  Bytes sn = read_n(b, 16);
  ASSERT_EQ(sn.size(), 16u);
  Bytes tail = {'T', 'A', 'I', 'L'};
  ASSERT_TRUE(write_bytes(b, concat(proof(key, "HBQ-viewer", vn, sn), tail)));
  EXPECT_EQ(read_n(b, 32), proof(key, "HBQ-sender", sn, vn));
  auto [r, rest] = sender.get();
  EXPECT_EQ(r, 1);
  EXPECT_EQ(rest, "TAIL");
  close(b);
}

TEST(KeyCheck, ViewerLeavesBytesAfterTheSendersProofInTheSocket) {
  auto [a, b] = stream_pair();
  const std::string key = "tail-key";
  auto viewer = std::async(std::launch::async, [b = b, &key] {
    Connection c(b);
    int r = compare_keys(key.c_str(), KeySide::viewer, c);
    Bytes rest = read_n(b, 5);
    return std::make_pair(r, std::string(rest.begin(), rest.end()));
  });
  Bytes sn = random_bytes(16);
  ASSERT_TRUE(write_bytes(a, sn));
  Bytes vn = read_n(a, 16);
  ASSERT_EQ(vn.size(), 16u);
  ASSERT_EQ(read_n(a, 32), proof(key, "HBQ-viewer", vn, sn));
  Bytes frame = {'F', 'R', 'A', 'M', 'E'};
  ASSERT_TRUE(write_bytes(a, concat(proof(key, "HBQ-sender", sn, vn), frame)));
  auto [r, rest] = viewer.get();
  EXPECT_EQ(r, 1);
  EXPECT_EQ(rest, "FRAME");
  close(a);
}

// A wrong proof, or one made for the other direction, gets nothing back from the sender. One case
// a test: the line is let through once a second.
class WrongProof : public testing::TestWithParam<const char*> {};

TEST_P(WrongProof, SenderSendsNothingBack) {
  const std::string key = "right";
  const char* label = GetParam();
  auto [a, b] = stream_pair();
  zyk::test::log_capture capture;
  auto sender = std::async(std::launch::async, [a = a, &key] {
    Connection c(a);
    return compare_keys(key.c_str(), KeySide::sender, c);
  });
  Bytes vn = random_bytes(16);
  ASSERT_TRUE(write_bytes(b, vn));
  Bytes sn = read_n(b, 16);
  Bytes bad = std::string(label) == "wrong_key" ? proof("wrong", "HBQ-viewer", vn, sn)
                                                : proof(key, "HBQ-sender", sn, vn);
  ASSERT_TRUE(write_bytes(b, bad));
  EXPECT_EQ(sender.get(), 0);
  EXPECT_EQ(capture.text(), "HBQ: keys do not match\n");
  // The sender's Connection is gone: end of stream, and nothing was written after the nonce.
  EXPECT_TRUE(read_n(b, 1, 1000).empty());
  close(b);
}

INSTANTIATE_TEST_SUITE_P(Labels, WrongProof, testing::Values("wrong_key", "reflected"),
                         [](const testing::TestParamInfo<const char*>& i) { return i.param; });

// A peer that ends the connection without a byte (as the coordinator does to free a port it gave
// up) offered no key: no failed check for the user. One that sent anything at all failed one.
TEST(KeyCheck, SenderTellsAPeerThatSentNothingFromAFailedCheck) {
  struct Case {
    const char* name;
    size_t sent;
    bool reset;  // ends with a reset rather than a close
    const char* printed;
  };
  // The failed one last: its line is the first this process lets through.
  for (const Case& k : {Case{"closes", 0, false, ""}, Case{"resets", 0, true, ""},
                        Case{"sends_one_byte", 1, false, "HBQ: keys do not match\n"}}) {
    SCOPED_TRACE(k.name);
    int port = 0;
    const int listener = coord_test::listen_any(&port);
    ASSERT_GE(listener, 0);
    const int peer = coord_test::connect_loopback(port);
    ASSERT_GE(peer, 0);
    const int accepted = accept(listener, nullptr, nullptr);
    close(listener);
    ASSERT_GE(accepted, 0);
    write_bytes(peer, random_bytes(k.sent));
    if (k.reset) {
      const linger abort{1, 0};
      setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close(peer);
    zyk::test::log_capture capture;
    Connection c(accepted);
    EXPECT_EQ(compare_keys("k", KeySide::sender, c), 0);
    EXPECT_EQ(capture.text(), k.printed);
  }
}

TEST(KeyCheck, ViewerRejectsAWrongSenderProof) {
  auto [a, b] = stream_pair();
  auto viewer = std::async(std::launch::async, [b = b] {
    Connection c(b);
    return compare_keys("right", KeySide::viewer, c);
  });
  Bytes sn = random_bytes(16);
  ASSERT_TRUE(write_bytes(a, sn));
  Bytes vn = read_n(a, 16);
  ASSERT_EQ(read_n(a, 32).size(), 32u);
  ASSERT_TRUE(write_bytes(a, proof("wrong", "HBQ-sender", sn, vn)));
  EXPECT_EQ(viewer.get(), 0);
  close(a);
}

TEST(KeyCheck, PeerThatClosesEarlyFailsAtOnce) {
  for (size_t sent : {0u, 7u, 16u, 40u}) {
    for (KeySide side : {KeySide::sender, KeySide::viewer}) {
      SCOPED_TRACE(sent);
      auto [a, b] = stream_pair();
      write_bytes(b, random_bytes(sent));
      close(b);
      Connection c(a);
      EXPECT_EQ(compare_keys("k", side, c), 0);
    }
  }
}

// A viewer tells a sender that hung up during the check (before the viewer's proof could reach
// it) from one that refused the proof, which it says by closing: only the latter is a mismatch.
struct SenderEnd {
  const char* name;
  Key_check outcome;
  const char* message;  // all the viewer prints
  bool gone_first;      // the sender's end is closed before the viewer starts
  // The scripted sender, on its end of the pair, with its own nonce.
  void (*act)(int sender, const Bytes& nonce);
};

std::ostream& operator<<(std::ostream& os, const SenderEnd& e) { return os << e.name; }

class ViewerSeesSenderEnd : public testing::TestWithParam<SenderEnd> {};

TEST_P(ViewerSeesSenderEnd, AndSaysWhatHappened) {
  const SenderEnd& e = GetParam();
  auto [a, b] = stream_pair();
  const Bytes nonce = random_bytes(16);
  zyk::test::log_capture capture;
  std::thread sender([&e, a = a, &nonce] {
    e.act(a, nonce);
    close(a);
  });
  if (e.gone_first) sender.join();
  Connection v(b);
  EXPECT_EQ(check_keys("k", KeySide::viewer, v), e.outcome);
  if (sender.joinable()) sender.join();
  EXPECT_EQ(capture.text(), e.message);
}

constexpr char kClosed[] = "HBQ: the sender closed the connection during the key check\n";
constexpr char kMismatch[] = "HBQ: keys do not match\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ViewerSeesSenderEnd,
    testing::Values(
        SenderEnd{"closes_at_once", Key_check::peer_closed, kClosed, true,
                  [](int, const Bytes&) {}},
        SenderEnd{"closes_after_its_nonce", Key_check::peer_closed, kClosed, true,
                  [](int s, const Bytes& n) { write_bytes(s, n); }},
        SenderEnd{"closes_within_its_nonce", Key_check::peer_closed, kClosed, false,
                  [](int s, const Bytes& n) {
                    read_n(s, 16);
                    write_bytes(s, Bytes(n.begin(), n.begin() + 8));
                  }},
        SenderEnd{"refuses_the_proof", Key_check::mismatch, kMismatch, false,
                  [](int s, const Bytes& n) {
                    write_bytes(s, n);
                    read_n(s, 48);  // the viewer's nonce and proof, then nothing
                  }},
        SenderEnd{"answers_a_wrong_proof", Key_check::mismatch, kMismatch, false,
                  [](int s, const Bytes& n) {
                    write_bytes(s, n);
                    Bytes vn = read_n(s, 16);
                    read_n(s, 32);
                    write_bytes(s, proof("other", "HBQ-sender", n, vn));
                  }}),
    [](const testing::TestParamInfo<SenderEnd>& i) { return std::string(i.param.name); });

// Different keys derive different secrets; one key derives the same one each time.
TEST(KeyCheck, SecretDependsOnTheKeyOnly) {
  unsigned char a1[32], a2[32], b[32], e[32];
  ASSERT_TRUE(zyk::rdv::key_check_secret("alpha", a1));
  ASSERT_TRUE(zyk::rdv::key_check_secret("alpha", a2));
  ASSERT_TRUE(zyk::rdv::key_check_secret("beta", b));
  ASSERT_TRUE(zyk::rdv::key_check_secret("", e));
  EXPECT_EQ(0, memcmp(a1, a2, 32));
  EXPECT_NE(0, memcmp(a1, b, 32));
  EXPECT_NE(0, memcmp(a1, e, 32));
}

// With verbose traces on (read when the libraries load, hence a child process), a successful and
// a failed exchange print "keys match" but no key, secret, nonce or proof, raw or in hex.
TEST(KeyCheck, NoSecretInAnyTrace) {
  if (getenv("KEYCHECK_TRACE_CHILD")) {
    const std::string key = "Tr4ce-Key-Value";
    auto [a, b] = stream_pair();
    auto sender = std::async(std::launch::async, [a = a, &key] {
      Connection c(a);
      return compare_keys(key.c_str(), KeySide::sender, c);
    });
    Bytes vn = random_bytes(16);
    write_bytes(b, vn);
    Bytes sn = read_n(b, 16);
    Bytes vp = proof(key, "HBQ-viewer", vn, sn);
    write_bytes(b, vp);
    Bytes sp = read_n(b, 32);
    EXPECT_EQ(sender.get(), 1);
    unsigned char k[32];
    zyk::rdv::key_check_secret(key.c_str(), k);
    // The values the child must never have printed, for the parent to look for.
    printf("SECRETS %s %s %s %s %s\n", hex(Bytes(k, k + 32)).c_str(), hex(sn).c_str(),
           hex(vn).c_str(), hex(vp).c_str(), hex(sp).c_str());
    fflush(stdout);
    run_both(key, "other-key");
    close(b);
    return;
  }
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::string self = "/proc/self/exe";
  char filter[] = "--gtest_filter=KeyCheck.NoSecretInAnyTrace";
  char* argv[] = {self.data(), filter, nullptr};
  std::vector<std::string> env_store = {"KEYCHECK_TRACE_CHILD=1", "HBQ_VERBOSE=1"};
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  pid_t pid;
  int spawned = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(spawned, 0);
  close(out[1]);
  close(err[1]);
  std::string child_out, child_err;
  std::thread drain([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) child_err.append(buf, n);
  });
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) child_out.append(buf, n);
  drain.join();
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child_out << child_err;
  ASSERT_NE(child_err.find("keys match\n"), std::string::npos) << "verbose traces missing";
  ASSERT_NE(child_err.find("HBQ: keys do not match\n"), std::string::npos);
  std::string all = child_out.substr(0, child_out.find("SECRETS")) + child_err;
  for (const char* needle : {"Tr4ce-Key-Value", "other-key"}) {
    EXPECT_EQ(all.find(needle), std::string::npos) << needle;
  }
  size_t at = child_out.find("SECRETS ");
  ASSERT_NE(at, std::string::npos);
  std::istringstream secrets(child_out.substr(at + 8));
  std::string s;
  int count = 0;
  while (secrets >> s && count < 5) {
    ++count;
    EXPECT_EQ(all.find(s), std::string::npos) << "hex secret " << count << " traced";
    std::string raw;  // the value's first 8 bytes as they would appear unencoded
    for (size_t j = 0; j < 16; j += 2) raw += static_cast<char>(std::stoi(s.substr(j, 2), nullptr, 16));
    EXPECT_EQ(all.find(raw), std::string::npos) << "raw secret " << count << " traced";
  }
  EXPECT_EQ(count, 5);
}

// ---- A key check while the process exits: in a child process, so that the library is the
// first to use OpenSSL there, as in an application. ----

std::atomic<bool> g_exiting{false};
std::thread* g_late_check = nullptr;

// Registered before OpenSSL is in use, so it runs after OpenSSL's own exit handler would have.
void check_while_exiting() {
  g_exiting = true;
  if (g_late_check) g_late_check->join();
}

// Body of the child: one check brings OpenSSL in, and a thread makes another one once the process
// is exiting, then ends. Under the leak checker, state that OpenSSL's exit-time clean-up left to
// that thread is reported, and the child fails.
TEST(KeyCheckAtExit, DISABLED_Child) {
  if (!zyk::test::is_child()) GTEST_SKIP();
  atexit(check_while_exiting);
  auto [sender, viewer] = run_both("k", "k");
  ASSERT_EQ(sender, 1);
  ASSERT_EQ(viewer, 1);
  // Never destroyed: the exit handler joins it.
  g_late_check = new std::thread([] {
    while (!g_exiting) usleep(1000);
    auto [a, b] = stream_pair();
    close(b);
    Connection c(a);
    compare_keys("k", KeySide::sender, c);
  });
}

TEST(KeyCheckAtExit, AThreadStillCheckingWhileTheProcessExitsLeavesNothingBehind) {
  const auto r = zyk::test::run_self("KeyCheckAtExit.DISABLED_Child", {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("LeakSanitizer"), std::string::npos) << r.err;
}

}  // namespace
