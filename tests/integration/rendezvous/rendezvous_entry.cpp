// The sender's and the viewer's rendezvous entry points against a scripted coordinator: each acts
// only on its own role's keywords, the sender's servicer reports and serves data ports, refusals
// are retried under a new ID or, later, under the same one, and a viewer whose coordinator vanishes during
// the session returns only after its callback has.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "protocol/sender_entry.h"
#include "protocol/tests/keycheck_support.h"
#include "protocol/viewer/joinwire.h"
#include "tests/integration/rendezvous/rdv_harness.h"

namespace rdv {
const int kPoolSize = 4;
}

namespace {

using namespace rdv;
using namespace std::chrono_literals;
namespace net = zyk::platform::net;
namespace kc = keycheck_test;

constexpr char kRefusedLine[] =
    "HBQ: sender is rejected by coordinator due to duplicate conference ID\n";

// A listener on port; SO_REUSEADDR, since the test before may have left it in TIME_WAIT.
int bound_listener(int port) {
  int fd = net::tcp_socket();
  if (fd >= 0) net::set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  if (fd < 0 || net::bind_port(fd, port) != 0 || ::listen(fd, 8) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int accept_within(int listen_fd, int ms) {
  pollfd p{listen_fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return -1;
  return net::accept_socket(listen_fd);
}

int connect_loopback(int port) {
  int fd = net::tcp_socket();
  in_addr lo{htonl(INADDR_LOOPBACK)};
  if (fd < 0 || net::connect_to(fd, lo, port) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// The next message on fd; "<closed>" once the peer has hung up, "<silent>" when nothing came
// within ms.
std::string next(int fd, int ms = kEventMs) {
  std::string s;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return "<silent>";
    char c;
    if (recv(fd, &c, 1, 0) != 1) return "<closed>";
    if (c == '\0') return s;
    s += c;
  }
}

// The coordinator's end of one caller, scripted by the test.
struct FakeCoordinator {
  int listener = bound_listener(coordinator_port());
  ~FakeCoordinator() {
    if (listener >= 0) close(listener);
  }
  // Accepts the next caller and runs the coordinator's side of the handshake; the conference ID
  // it named goes to *conf.
  int accept_sender(std::string* conf) {
    int fd = accept_within(listener, kEventMs);
    if (fd < 0) return -1;
    send_string(fd, "HBQ Coordinator 1.2");
    EXPECT_EQ(next(fd), "HBQ Caller is Sender");
    EXPECT_EQ(next(fd), "HBQ Sender 1.2");
    std::string join = next(fd);
    *conf = join.rfind("From Sender join ", 0) == 0 ? join.substr(17) : "<bad " + join + ">";
    return fd;
  }
  int accept_viewer() {
    int fd = accept_within(listener, kEventMs);
    if (fd < 0) return -1;
    send_string(fd, "HBQ Coordinator 1.2");
    EXPECT_EQ(next(fd), "HBQ Caller is Remoteseat");
    EXPECT_EQ(next(fd), "HBQ Remoteseat 1.2");
    EXPECT_EQ(next(fd), "From Remoteseat name nick");
    EXPECT_EQ(next(fd), "From Remoteseat join entry-v");
    return fd;
  }
};

// The viewer's side of the key check and of the token swap, by hand.
bool viewer_key_check(int fd, const std::string& key) {
  kc::Bytes vn = kc::random_bytes(16);
  if (!kc::write_bytes(fd, vn)) return false;
  kc::Bytes sn = kc::read_n(fd, 16);
  if (sn.size() != 16 || !kc::write_bytes(fd, kc::proof(key, "HBQ-viewer", vn, sn))) return false;
  return kc::read_n(fd, 32) == kc::proof(key, "HBQ-sender", sn, vn);
}

bool sender_key_check(int fd, const std::string& key) {
  kc::Bytes sn = kc::random_bytes(16);
  if (!kc::write_bytes(fd, sn)) return false;
  kc::Bytes vn = kc::read_n(fd, 16);
  if (vn.size() != 16 || kc::read_n(fd, 32) != kc::proof(key, "HBQ-viewer", vn, sn)) return false;
  return kc::write_bytes(fd, kc::proof(key, "HBQ-sender", sn, vn));
}

TEST(SenderEntry, ActsOnlyOnSenderKeywordsAndServesItsDataPort) {
  FakeCoordinator coordinator;
  ASSERT_GE(coordinator.listener, 0);
  Senders senders;
  senders.start("entry-s", "key-s");
  std::string conf;
  int fd = coordinator.accept_sender(&conf);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(conf, "entry-s");

  // Keywords of the viewer's and the coordinator's side: a sender answers none of them and
  // connects nowhere.
  const int trap_port = top_port();
  int trap = bound_listener(trap_port);
  ASSERT_GE(trap, 0);
  const std::string p = std::to_string(trap_port);
  for (const std::string& m : std::vector<std::string>{"Connect 00000009 " + p, "Adios 00000009 ", "Approve 00000009 ",
                        "Listening 00000009 " + p, "Sender Happy 00000009 " + p}) {
    send_string(fd, m);
  }
  // Its own keywords are answered, in order, with the cookie copied.
  send_string(fd, "Nominate 0000000A nick");
  EXPECT_EQ(next(fd), "Approve 0000000A ");
  send_string(fd, "Remoteseat Happy 0000000A 1234");
  EXPECT_EQ(next(fd), "Sender Happy 0000000A 1234");
  EXPECT_LT(accept_within(trap, 300), 0) << "a sender acted on \"Connect \"";
  close(trap);

  // "Listen ": the servicer listens, reports, accepts the viewer, checks the key and bridges.
  const std::string data_port = std::to_string(coordinator_port() + 1);
  send_string(fd, "Listen 0000000A " + data_port);
  EXPECT_EQ(next(fd), "Listening 0000000A " + data_port);
  int data = connect_loopback(std::stoi(data_port));
  ASSERT_GE(data, 0);
  ASSERT_TRUE(viewer_key_check(data, "key-s"));
  send_string(data, "token-1");
  EXPECT_EQ(next(data), "sender saw token-1");
  close(data);

  // A port someone else holds is reported in use, with the same cookie and port text.
  const int held_port = coordinator_port() + 2;
  int held = bound_listener(held_port);
  ASSERT_GE(held, 0);
  send_string(fd, "Listen 0000000B " + std::to_string(held_port));
  EXPECT_EQ(next(fd), "Port_In_Use 0000000B " + std::to_string(held_port));
  close(held);

  close(fd);
  senders.join();
}

TEST(SenderEntry, RefusedSenderRetriesUnderNumberedIdsWhenAskedTo) {
  FakeCoordinator coordinator;
  ASSERT_GE(coordinator.listener, 0);
  setenv("HBQ_UNIQIFY_CONFERENCE_ID", "1", 1);
  Senders senders;
  senders.start("dup", "k");
  for (const char* expected : {"dup", "dup_1", "dup_2"}) {
    std::string conf;
    int fd = coordinator.accept_sender(&conf);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(conf, expected);
    if (std::string(expected) == "dup_2") {
      close(fd);  // accepted this time; then the coordinator goes away
      break;
    }
    send_string(fd, "RejectedSender 00000000 ");
    EXPECT_EQ(next(fd), "<closed>");  // the sender hangs up and tries again
    close(fd);
  }
  senders.join();
  unsetenv("HBQ_UNIQIFY_CONFERENCE_ID");
}

// A refused sender without uniquifying says why and asks again for the same ID after a pause that
// grows; its thread, and the application around it, run on. Asked three times, it is served.
TEST(SenderEntry, RefusedSenderTriesAgainLaterWithoutUniquifying) {
  Sender_rejoin quick;
  quick.first_ms = 50;
  quick.max_ms = 200;
  set_sender_rejoin(quick);
  for (const char* value : {"1 ", "yes"}) {
    SCOPED_TRACE(value);
    setenv("HBQ_UNIQIFY_CONFERENCE_ID", value, 1);
    FakeCoordinator coordinator;
    ASSERT_GE(coordinator.listener, 0);
    testing::internal::CaptureStderr();
    Senders senders;
    senders.start("taken", "k");
    for (int refusal = 0; refusal < 3; ++refusal) {
      std::string conf;
      int fd = coordinator.accept_sender(&conf);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(conf, "taken");
      send_string(fd, "RejectedSender 00000000 ");
      // The sender hangs up on the refusal itself; fd stays open until then.
      EXPECT_EQ(next(fd), "<closed>");
      close(fd);
    }
    std::string conf;
    int fd = coordinator.accept_sender(&conf);
    EXPECT_EQ(conf, "taken");
    senders.join();
    if (fd >= 0) close(fd);
    const std::string err = testing::internal::GetCapturedStderr();
    size_t told = 0;
    for (size_t at = err.find(kRefusedLine); at != std::string::npos;
         at = err.find(kRefusedLine, at + 1))
      ++told;
    EXPECT_EQ(told, 3u) << err;
    EXPECT_NE(err.find("HBQ: If this is due to an application fork, set "
                       "HBQ_UNIQIFY_CONFERENCE_ID=1\n"),
              std::string::npos);
  }
  unsetenv("HBQ_UNIQIFY_CONFERENCE_ID");
  set_sender_rejoin(Sender_rejoin{});
}

// Room for joinwire to return wrongly while its callback still runs after the coordinator has
// gone; nothing marks joinwire not returning, and a slow machine can only let the fault go unseen.
constexpr auto kWrongReturnWindow = 1500ms;

struct SlowViewer {
  std::atomic<int> calls{0};
  std::atomic<bool> swapped{false};
  std::atomic<bool> returned{false};
  // Set: the callback holds the session until the coordinator has gone, then for the window.
  bool outlive_coordinator = false;
  std::promise<void> coordinator_gone;
  std::shared_future<void> coordinator_gone_seen = coordinator_gone.get_future().share();
};

int slow_token_viewer(void* user, int sock) {
  auto* v = static_cast<SlowViewer*>(user);
  ++v->calls;
  send_string(sock, "viewer-token");
  std::string reply;
  v->swapped = read_string(sock, &reply, kEventMs) && reply == "sender saw viewer-token";
  if (v->outlive_coordinator) {
    v->coordinator_gone_seen.wait_for(30s);
    std::this_thread::sleep_for(kWrongReturnWindow);
  }
  v->returned = true;
  return 0;
}

// A viewer acts only on "Connect " and "Adios "; a coordinator that vanishes while the session
// runs (no "Adios ") still leaves joinwire waiting for its callback.
TEST(ViewerEntry, ActsOnlyOnViewerKeywordsAndOutlivesItsCoordinator) {
  for (bool farewell : {true, false}) {
    SCOPED_TRACE(farewell ? "with Adios" : "coordinator vanishes");
    FakeCoordinator coordinator;
    ASSERT_GE(coordinator.listener, 0);
    const int data_port = coordinator_port() + 3;
    int data_listener = bound_listener(data_port);
    ASSERT_GE(data_listener, 0);
    SlowViewer v;
    v.outlive_coordinator = !farewell;
    auto done = std::async(std::launch::async, [&] {
      joinwire("127.0.0.1", "nick", "entry-v", "key-v", 0, &slow_token_viewer, &v);
      return v.returned.load();
    });
    int fd = coordinator.accept_viewer();
    ASSERT_GE(fd, 0);
    const std::string p = std::to_string(data_port);
    for (const std::string& m : std::vector<std::string>{"Nominate 0000000C nick", "Listen 0000000C " + p,
                          "Remoteseat Happy 0000000C " + p, "Connected 0000000C " + p,
                          "Connect 0000000C " + p}) {
      send_string(fd, m);
    }
    int data = accept_within(data_listener, kEventMs);
    ASSERT_GE(data, 0);
    // The first and only answer is the report on "Connect ".
    EXPECT_EQ(next(fd), "Connected 0000000C " + p);
    ASSERT_TRUE(sender_key_check(data, "key-v"));
    std::string token;
    ASSERT_TRUE(read_string(data, &token, kEventMs));
    send_string(data, "sender saw " + token);
    if (farewell) {
      send_string(fd, "Adios 0000000C ");
    }
    close(fd);
    v.coordinator_gone.set_value();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(done.get()) << "joinwire returned before its callback";
    EXPECT_EQ(v.calls, 1);
    EXPECT_TRUE(v.swapped);
    // The library closed the data socket after the callback.
    EXPECT_EQ(next(data), "<closed>");
    close(data);
    close(data_listener);
  }
}

}  // namespace
