/*
 * Tests Connection against real loopback sockets: listen, accept and connect, the socket options
 * each sets, buffer sizes, reading and writing, shutdown waking blocked calls, failures, and which
 * descriptors a record closes. Pair is the shared fixture, a listener on a kernel-chosen port with
 * one client connected and its accepted socket, and the small helpers read back options, ports and
 * whether a descriptor is open. The last tests cover Timespec's absolute deadline and the socket
 * library start-up.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "common/tests/log_capture.h"
#include "protocol/connection.h"

namespace {

using namespace std::chrono_literals;

// v starts at -1, so a getsockopt failure shows as -1.
int option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, name, &v, &len);
  return v;
}

int port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // The bound port in host order; this is how tests learn the port that listen(0, ...) was given.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// F_GETFD fails on a closed descriptor, so this tells whether fd is still open.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A listener on a free port with a client connected to it and the accepted side.
struct Pair {
  Connection listener, client;
  int port = 0;
  int accepted = 0;

  void open(int accept_size = 0, int quiet = 1, int connect_size = 0) {
    ASSERT_GT(listener.listen(0, 1, 0), 0);
    port = port_of(listener.get_listen_fd());
    // accept blocks, so it runs on another thread while the client connects on this one.
    auto acc = std::async(std::launch::async, [&] { return listener.accept(accept_size, quiet); });
    ASSERT_EQ(client.connect(port, "127.0.0.1", connect_size), 1);
    ASSERT_EQ(acc.wait_for(120s), std::future_status::ready);
    accepted = acc.get();
    // Above 2, so not one of the standard streams; the listener record then holds the accepted
    // socket as its fd.
    ASSERT_GT(accepted, 2);
    ASSERT_EQ(listener.get_fd(), accepted);
  }
};

TEST(Connection, EmptyRecordClosesNothing) {
  Connection c;
  // A default record holds 0 for both descriptors, and closing it does nothing.
  EXPECT_EQ(c.get_fd(), 0);
  EXPECT_EQ(c.get_listen_fd(), 0);
  EXPECT_EQ(c.Close(), 0);
  c.close_listener();
}

TEST(Connection, LoopbackBytesArriveInOrder) {
  Pair p;
  p.open();
  // 4 MB over small buffers: many partial sends, every byte once and in order.
  setsockopt(p.client.get_fd(), SOL_SOCKET, SO_SNDBUF, "\x00\x10\x00\x00", 4);
  std::vector<unsigned char> out(4 << 20);
  // A pattern that does not simply repeat every 256 bytes, so misplaced or doubled bytes would
  // fail the comparison.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 7 + i / 251);
  auto reader = std::async(std::launch::async, [&] {
    std::vector<unsigned char> in;
    std::vector<unsigned char> buf(10000);
    // Reads until every byte has come or read returns 0 or less (end of stream or error).
    while (in.size() < out.size()) {
      int n = p.listener.read(buf.data(), static_cast<unsigned>(buf.size()));
      if (n <= 0) break;
      in.insert(in.end(), buf.begin(), buf.begin() + n);
    }
    return in;
  });
  EXPECT_EQ(p.client.write(out.data(), static_cast<unsigned>(out.size())), static_cast<int>(out.size()));
  ASSERT_EQ(reader.wait_for(120s), std::future_status::ready);
  EXPECT_TRUE(reader.get() == out);

  p.client.Close();
  char b[4];
  EXPECT_EQ(p.listener.read(b, sizeof b), 0);  // the peer closed
}

TEST(Connection, ConnectSetsLingerReuseAndNoDelay) {
  Pair p;
  p.open();
  int fd = p.client.get_fd();
  // A connected client record reports its one socket as both its fd and its listen fd.
  EXPECT_EQ(p.client.get_listen_fd(), fd);
  linger l{};
  socklen_t len = sizeof l;
  getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len);
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 0);
  // Connect leaves SO_REUSEADDR off on the client but sets linger 0, no delay and close-on-exec;
  // only the listener gets SO_REUSEADDR.
  EXPECT_EQ(option(fd, SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_NE(option(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(option(p.listener.get_listen_fd(), SOL_SOCKET, SO_REUSEADDR), 0);
}

TEST(Connection, AcceptBufferSizesOnlyWhenAskedAndNotQuiet) {
  const struct {
    int size, quiet;
    bool grows;
  } cases[] = {{-1, 0, true}, {0, 0, false}, {-1, 1, false}, {65536 * 4, 1, false}};
  for (const auto& c : cases) {
    Connection listener;
    ASSERT_GT(listener.listen(0, 1, 0), 0);
    int fd = listener.get_listen_fd();
    int before = option(fd, SOL_SOCKET, SO_SNDBUF);
    Connection client;
    auto acc = std::async(std::launch::async, [&] { return listener.accept(c.size, c.quiet); });
    ASSERT_EQ(client.connect(port_of(fd), "localhost", 0), 1);
    ASSERT_GT(acc.get(), 0);
    int after = option(fd, SOL_SOCKET, SO_SNDBUF);
    // The kernel caps the 1048576 it is given, but it is always far above the default.
    EXPECT_EQ(after > before, c.grows) << c.size << " quiet " << c.quiet;
  }
}

TEST(Connection, ConnectSetsBothBufferSizesWhenAsked) {
  constexpr int kSize = 6000;  // small: a size set by hand is locked, autotuning leaves it
  // What the kernel makes of kSize (it doubles it, within its bounds).
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  // A fresh probe socket given kSize shows the value the kernel reports back, which the client's
  // sizes must then equal.
  setsockopt(probe, SOL_SOCKET, SO_SNDBUF, &kSize, sizeof kSize);
  setsockopt(probe, SOL_SOCKET, SO_RCVBUF, &kSize, sizeof kSize);
  const int send_size = option(probe, SOL_SOCKET, SO_SNDBUF);
  const int receive_size = option(probe, SOL_SOCKET, SO_RCVBUF);
  close(probe);

  Pair p;
  p.open(0, 1, kSize);
  EXPECT_EQ(option(p.client.get_fd(), SOL_SOCKET, SO_SNDBUF), send_size);
  EXPECT_EQ(option(p.client.get_fd(), SOL_SOCKET, SO_RCVBUF), receive_size);
}

TEST(Connection, WriteToAVanishedPeerStopsShortWithoutSignal) {
  Pair p;
  p.open();
  // With the accepted side gone, up to 100 writes of 1 MiB each are tried until one stops short.
  p.listener.Close();  // the peer goes (linger 0 is on the client side only)
  std::vector<char> data(1 << 20, 'z');
  int sent = static_cast<int>(data.size());
  for (int i = 0; i < 100 && sent == static_cast<int>(data.size()); ++i) {
    sent = p.client.write(data.data(), static_cast<unsigned>(data.size()));
  }
  EXPECT_LT(sent, static_cast<int>(data.size()));  // and the process is still here
}

// The way to stop a reader: wake it with a shutdown, let it return, then close.
TEST(Connection, ShutdownWakesABlockedReaderBeforeClose) {
  Pair p;
  p.open();
  auto reader = std::async(std::launch::async, [&] {
    char b[16];
    return p.client.read(b, sizeof b);
  });
  std::this_thread::sleep_for(30ms);
  // The shutdown wakes the blocked read, which returns 0 or less; only after it has returned is
  // the record closed, leaving fd 0.
  zyk::platform::net::shutdown_socket(p.client.get_fd());
  ASSERT_EQ(reader.wait_for(120s), std::future_status::ready);
  EXPECT_LE(reader.get(), 0);
  p.client.Close();
  EXPECT_EQ(p.client.get_fd(), 0);
}

TEST(Connection, ShutdownWakesABlockedAccept) {
  Connection listener;
  ASSERT_GT(listener.listen(0, 1, 0), 0);
  auto acc = std::async(std::launch::async, [&] { return listener.accept(0, 1); });
  std::this_thread::sleep_for(30ms);
  // Shutting the listener down wakes the blocked accept, which returns 0 and leaves the record's
  // fd at 0.
  zyk::platform::net::shutdown_socket(listener.get_listen_fd());
  ASSERT_EQ(acc.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(acc.get(), 0);
  EXPECT_EQ(listener.get_fd(), 0);
  listener.close_listener();
  EXPECT_EQ(listener.get_listen_fd(), 0);
}

TEST(Connection, PortAlreadyHeldFailsToListen) {
  Connection first;
  ASSERT_GT(first.listen(0, 1, 0), 0);
  Connection second;
  // A port that another record listens on gives 0 and leaves the listen fd at 0.
  EXPECT_EQ(second.listen(port_of(first.get_listen_fd()), 1, 0), 0);
  EXPECT_EQ(second.get_listen_fd(), 0);
}

TEST(Connection, ConnectFailuresReturnZeroAndKeepTheRecord) {
  int port;
  {
    // The listener is destroyed at the end of this block, so the port no longer has a listener for
    // the connects below.
    Connection gone;
    ASSERT_GT(gone.listen(0, 1, 0), 0);
    port = port_of(gone.get_listen_fd());
  }
  const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Each failed connect below must return 0 and leave the record's fd as held.
  Connection c(held);  // a connected socket that a failed connect must leave as it is
  EXPECT_EQ(c.connect(port, "127.0.0.1", 0), 0);
  EXPECT_EQ(c.get_fd(), held);

  zyk::test::log_capture capture;
  EXPECT_EQ(c.connect(port, "no-such-host.invalid", 0), 0);  // no exit: a failed connect
  // A host that cannot be resolved is logged with exactly this line, and connect still returns 0.
  EXPECT_EQ(capture.text(),
            "HBQ: unable to resolve host, gethostbyname(no-such-host.invalid) failed\n");
  EXPECT_EQ(c.get_fd(), held);
}

TEST(Connection, ExistingSocketIsUsedButNotOwned) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GT(fd, 2);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  {
    Connection listener;
    // Given an already bound descriptor, with 1 as the last argument, listen returns that same
    // descriptor.
    EXPECT_EQ(listener.listen(fd, 1, 1), fd);
    Connection client;
    auto acc = std::async(std::launch::async, [&] { return listener.accept(0, 1); });
    ASSERT_EQ(client.connect(port_of(fd), "127.0.0.1", 0), 1);
    ASSERT_GT(acc.get(), 0);
  }
  EXPECT_TRUE(is_open(fd));  // the record closed its accepted socket, not the given listener
  close(fd);
}

TEST(Connection, DestructorClosesWhatItOwns) {
  int listen_fd, accepted, connected;
  {
    Pair p;
    p.open();
    listen_fd = p.listener.get_listen_fd();
    accepted = p.accepted;
    connected = p.client.get_fd();
  }
  // Once the Pair is out of scope, its listener, accepted and connected descriptors are all
  // closed.
  EXPECT_FALSE(is_open(listen_fd));
  EXPECT_FALSE(is_open(accepted));
  EXPECT_FALSE(is_open(connected));
}

TEST(Timespec, AbsoluteIsOneSecondMoreThanTheWholeSeconds) {
  const struct {
    double ms;
    int seconds;
  } cases[] = {{0, 1}, {500, 1}, {999.9, 1}, {1000, 2}, {1000000, 1001}};
  for (const auto& c : cases) {
    Timespec t;
    EXPECT_EQ(t.tv_sec, 0);
    EXPECT_EQ(t.absolute(c.ms).tv_sec, c.seconds) << c.ms;
    EXPECT_EQ(t.tv_nsec, 0);
  }
}

// The socket library start-up must report 0.
TEST(SocketLibrary, StartupReportsUsable) { EXPECT_EQ(start_winsock(), 0); }

}  // namespace
