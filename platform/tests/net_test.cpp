/*
 * Tests the socket layer on real loopback and local sockets: descriptor numbering and
 * close-on-exec, name resolution, a bulk round trip and a peer that vanishes, port conflicts,
 * shutdown waking a blocked receive, local sequenced-packet connections, deadline-bound sends and
 * receives, and data-socket options. TcpPair builds a connected loopback pair for the deadline
 * tests.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace {

namespace net = zyk::platform::net;

bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// With descriptors 0..2 free, a new socket would be 0: it must still come out at 3 or above.
TEST(Net, SocketsNeverUseTheLowDescriptors) {
  int saved[3];
  // Copies of descriptors 0..2 go to 10 or above, close-on-exec, so the originals can be freed
  // here and put back afterwards.
  for (int i = 0; i < 3; ++i) saved[i] = fcntl(i, F_DUPFD_CLOEXEC, 10);
  for (int i = 0; i < 3; ++i) close(i);
  int tcp = net::tcp_socket();
  int udp = net::udp_socket();
  // Opened after both sockets, it takes the lowest free number, so 0 here shows the sockets left 0
  // free.
  int low_free = open("/dev/null", O_RDONLY);  // proves 0 was free
  for (int i = 0; i < 3; ++i) {
    // Restored before any check, so failure reports go to the real standard output and error.
    dup2(saved[i], i);
    close(saved[i]);
  }
  EXPECT_EQ(low_free, 0);
  // At 0 it needs no close: dup2 onto 0 already closed it.
  if (low_free > 2) close(low_free);
  EXPECT_GE(tcp, 3);
  EXPECT_GE(udp, 3);
  EXPECT_TRUE(cloexec(tcp));
  EXPECT_TRUE(cloexec(udp));
  net::close_socket(tcp);
  net::close_socket(udp);
}

TEST(Net, ResolvesIpv4Names) {
  in_addr a{};
  ASSERT_TRUE(net::resolve_ipv4("localhost", &a));
  // localhost must come back as the loopback address, compared in host byte order.
  EXPECT_EQ(ntohl(a.s_addr), INADDR_LOOPBACK);
  ASSERT_TRUE(net::resolve_ipv4("127.0.0.1", &a));
  // .invalid names never resolve, and a null name fails too.
  EXPECT_FALSE(net::resolve_ipv4("no-such-host.invalid", &a));
  EXPECT_FALSE(net::resolve_ipv4(nullptr, &a));
}

TEST(Net, LoopbackRoundTripAndVanishedPeer) {
  int listener = net::tcp_socket();
  in_addr loopback{htonl(INADDR_LOOPBACK)};
  // Port 0 lets the kernel pick a free port; local_address reads back which one it chose.
  ASSERT_EQ(net::bind_port(listener, 0, &loopback), 0);
  ASSERT_EQ(net::listen_on(listener, 1), 0);
  sockaddr_in local{};
  ASSERT_TRUE(net::local_address(listener, &local));
  int port = ntohs(local.sin_port);

  int client = net::tcp_socket();
  ASSERT_EQ(net::connect_to(client, loopback, port), 0);
  sockaddr_in peer{};
  int server = net::accept_socket(listener, &peer);
  ASSERT_GE(server, 3);
  EXPECT_TRUE(cloexec(server));
  EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);

  // 1 << 20 is 1048576 bytes, sent in one call while the reader drains them in receives of up to
  // 65536 bytes.
  std::vector<char> data(1 << 20, 'x');
  std::thread reader([&] {
    std::vector<char> in(65536);
    size_t total = 0;
    while (total < data.size()) {
      ssize_t n = net::recv_some(server, in.data(), in.size());
      // Zero is the peer's end and a negative value an error; either stops the count short of the
      // total.
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    EXPECT_EQ(total, data.size());
    net::close_socket(server);  // the peer vanishes
  });
  EXPECT_EQ(net::send_all(client, data.data(), data.size()), data.size());
  reader.join();
  // Without MSG_NOSIGNAL this would raise SIGPIPE and end the test program.
  bool short_send = false;
  // After the peer closed, a send may still be accepted into the buffer and only a later one fail,
  // so up to 100 tries are given.
  for (int i = 0; i < 100 && !short_send; ++i) {
    short_send = net::send_all(client, data.data(), data.size()) < data.size();
  }
  EXPECT_TRUE(short_send);
  net::close_socket(client);
  net::close_socket(listener);
}

TEST(Net, SecondListenerOnAHeldPortFails) {
  int first = net::tcp_socket();
  // Both sockets ask for SO_REUSEADDR, so the refusal shows a listening port stays held even with
  // that option set.
  net::set_int_option(first, SOL_SOCKET, SO_REUSEADDR, 1);
  ASSERT_EQ(net::bind_port(first, 0), 0);
  ASSERT_EQ(net::listen_on(first, 1), 0);
  sockaddr_in local{};
  ASSERT_TRUE(net::local_address(first, &local));
  int second = net::tcp_socket();
  net::set_int_option(second, SOL_SOCKET, SO_REUSEADDR, 1);
  EXPECT_NE(net::bind_port(second, ntohs(local.sin_port)), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  net::close_socket(second);
  net::close_socket(first);
}

TEST(Net, ShutdownWakesABlockedReceive) {
  int udp = net::udp_socket();
  in_addr loopback{htonl(INADDR_LOOPBACK)};
  ASSERT_EQ(net::bind_port(udp, 0, &loopback), 0);
  // Any start value but 0 would do: the check below must see recv_some itself return 0.
  ssize_t got = 1;
  std::thread reader([&] {
    char b[16];
    got = net::recv_some(udp, b, sizeof b);
  });
  // Gives the reader time to block in the receive before the shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  net::shutdown_socket(udp);
  reader.join();
  // A shut-down receive on the UDP socket returns 0, as at the end of a stream.
  EXPECT_EQ(got, 0);
  net::close_socket(udp);
}

TEST(Net, LocalSeqpacketKeepsMessageBoundariesAndRefusesWhatItCannotReach) {
  char dir_template[] = "/tmp/zyk-net-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string path = dir + "/socket";
  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  // The value-initialised address leaves sun_path zero-filled past the path, so the full structure
  // size can be passed.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);

  const int fd = net::connect_local_seqpacket(path.c_str());
  ASSERT_GE(fd, 3);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  const int served = accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  ASSERT_EQ(net::send_some(fd, "ab", 2), 2);
  ASSERT_EQ(net::send_some(fd, "c", 1), 1);
  char got[8];
  // SOCK_SEQPACKET keeps each send as one message: with room for 8 bytes the receives still return
  // 2, then 1.
  EXPECT_EQ(recv(served, got, sizeof got, 0), 2);  // one message per receive
  EXPECT_EQ(recv(served, got, sizeof got, 0), 1);
  uid_t uid = 0;
  ASSERT_TRUE(net::peer_uid(fd, &uid));
  // Both ends belong to this process, so the peer's uid is this process's effective uid.
  EXPECT_EQ(uid, geteuid());
  close(served);
  close(fd);

  errno = 0;
  EXPECT_EQ(net::connect_local_seqpacket((dir + "/nobody").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  // A path as long as sun_path leaves no room for its terminating zero byte.
  EXPECT_EQ(net::connect_local_seqpacket(std::string(sizeof address.sun_path, 'x').c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);

  close(listener);
  unlink(path.c_str());
  rmdir(dir.c_str());
}

TEST(Net, ServicePortOfAMissingEntryIsZero) {
  EXPECT_EQ(net::service_port("zyk-no-such-service"), 0);
}

}  // namespace

namespace {

// A connected pair of TCP sockets over loopback.
struct TcpPair {
  // a is the connecting end and b the accepted one; the listener is closed once b is accepted,
  // leaving only the pair.
  int a = -1, b = -1;
  TcpPair() {
    int listener = net::tcp_socket();
    in_addr lo{htonl(INADDR_LOOPBACK)};
    net::bind_port(listener, 0, &lo);
    net::listen_on(listener, 1);
    sockaddr_in where{};
    net::local_address(listener, &where);
    a = net::tcp_socket();
    net::connect_to(a, lo, ntohs(where.sin_port));
    b = net::accept_socket(listener);
    net::close_socket(listener);
  }
  ~TcpPair() {
    net::close_socket(a);
    net::close_socket(b);
  }
};

// Exact reads take what was asked and leave the rest; a silent peer ends at the deadline, a
// closed one at once.
TEST(NetDeadlines, ExactReadsStopAtTheirDeadlineAndNeverOverRead) {
  TcpPair p;
  ASSERT_EQ(net::send_all(p.a, "abcdef", 6), 6u);
  char got[4] = {};
  // Four of the six bytes are read; the other two stay queued for the next exact read.
  ASSERT_TRUE(net::recv_exact_until(p.b, got, 4, net::deadline_after_ms(5000)));
  EXPECT_EQ(std::string(got, 4), "abcd");
  char rest[2] = {};
  ASSERT_TRUE(net::recv_exact_until(p.b, rest, 2, net::deadline_after_ms(5000)));
  EXPECT_EQ(std::string(rest, 2), "ef");

  // Nothing is left to read, so the 50 ms deadline runs out and errno says ETIMEDOUT.
  EXPECT_FALSE(net::recv_exact_until(p.b, got, 1, net::deadline_after_ms(50)));
  EXPECT_EQ(errno, ETIMEDOUT);
  net::shutdown_socket(p.a);
  // With the peer's side shut down the stream has ended, so a one-byte read cannot succeed.
  EXPECT_FALSE(net::recv_exact_until(p.b, got, 1, 0));
}

// A peer that never reads: sending stops at the deadline instead of blocking for ever.
TEST(NetDeadlines, SendingToAPeerThatNeverReadsStopsAtTheDeadline) {
  TcpPair p;
  // b never reads, so once the buffers on both sides are full the rest of the 64 << 20 bytes
  // cannot go, and the 200 ms deadline ends the send.
  std::vector<char> big(64 << 20);
  EXPECT_FALSE(net::send_all_until(p.a, big.data(), big.size(), net::deadline_after_ms(200)));
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(NetDeadlines, DataSocketOptionsApply) {
  TcpPair p;
  // The keep-alive arguments 5, 2 and 3 are not read back; only SO_KEEPALIVE and the 20000 ms user
  // time-out are checked.
  ASSERT_EQ(net::set_keepalive(p.a, 5, 2, 3, 20000), 0);
  ASSERT_EQ(net::set_nodelay(p.a), 0);
  EXPECT_EQ(net::get_int_option(p.a, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(net::get_int_option(p.a, IPPROTO_TCP, TCP_USER_TIMEOUT), 20000);
  EXPECT_EQ(net::get_int_option(p.a, IPPROTO_TCP, TCP_NODELAY), 1);
}

}  // namespace
