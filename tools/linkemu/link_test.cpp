// The delay line's decisions and timing, on a clock the test drives, and the command line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <climits>

#include "tools/linkemu/link.h"
#include "tools/linkemu/linkemu.h"
#include "tools/linkemu/netns.h"

namespace zyk::linkemu {
namespace {

// Direction takes times in nanoseconds, so one millisecond is a million of them.
constexpr int64_t kMs = 1000000;

// Sends datagrams numbered 0..count-1 through a direction, one every millisecond, and returns
// the numbers in the order they come out.
std::vector<int> run_datagrams(const LinkParams& p, uint64_t seed, int count) {
  // A fresh Direction for each run, so a given seed always starts from the same generator state.
  Direction dir(p, seed);
  std::vector<int> out;
  Item item;
  int64_t now = 0;
  auto drain = [&] {
    while (dir.pop_due(now, &item)) {
      out.push_back(item.data[0] | item.data[1] << 8);
      dir.sent_datagram(item.data.size());
    }
  };
  for (int i = 0; i < count; ++i) {
    const uint8_t data[2] = {uint8_t(i), uint8_t(i >> 8)};
    dir.push_datagram(now, 0, 1, data, sizeof data);
    // The clock moves on before draining, so a datagram with a 5 ms delay comes out on a later
    // turn of the loop, not the one that pushed it.
    now += kMs;
    drain();
  }
  // A time past every due time and every hold deadline, so the last held datagram and everything
  // still queued come out.
  now = INT64_MAX / 2;
  drain();
  EXPECT_EQ(dir.queued(), 0u);
  return out;
}

LinkParams lossy() {
  LinkParams p;
  p.delay_ns = 5 * kMs;
  p.loss_pct = 10;
  p.reorder_pct = 10;
  p.duplicate_pct = 10;
  // A 1 MiB bound is far more than 2000 two-byte datagrams can fill, so no drop changes the
  // sequences compared here.
  p.queue_limit = 1 << 20;
  p.reorder_hold_ns = 50 * kMs;
  return p;
}

TEST(LinkDecisions, SameSeedSameSequenceOtherSeedAnother) {
  const std::vector<int> a = run_datagrams(lossy(), 42, 2000);
  const std::vector<int> b = run_datagrams(lossy(), 42, 2000);
  const std::vector<int> c = run_datagrams(lossy(), 43, 2000);
  EXPECT_EQ(a, b);
  // A different seed draws different loss, duplicate and reorder decisions, so the output differs.
  EXPECT_NE(a, c);
  // Around 10 % each of loss and duplication: the sequence is visibly changed but mostly there.
  EXPECT_GT(a.size(), 1500u);
  EXPECT_LT(a.size(), 2500u);
  bool out_of_order = false;
  // A single descent anywhere shows that at least one datagram was reordered.
  for (size_t i = 1; i < a.size(); ++i) out_of_order |= a[i] < a[i - 1];
  EXPECT_TRUE(out_of_order);
}

TEST(LinkDecisions, CountsAddUpAndCleanLinkKeepsEverything) {
  LinkParams p = lossy();
  Direction dir(p, 9);
  const uint8_t byte = 0;
  // One-byte datagrams pushed 1 ms apart with nothing popped; 1000 bytes stay far below the bound.
  for (int i = 0; i < 1000; ++i) dir.push_datagram(i * kMs, 0, 1, &byte, 1);
  Item item;
  uint64_t popped = 0;
  while (dir.pop_due(INT64_MAX / 2, &item)) ++popped;
  const DirectionCounts c = dir.counts();
  EXPECT_EQ(c.datagrams_in, 1000u);
  // Each duplicate adds an item and each loss or drop removes one. Example: 1000 in, 100 lost, 0
  // dropped and 95 duplicated gives 995 popped.
  EXPECT_EQ(popped, c.datagrams_in - c.lost - c.dropped + c.duplicated);
  EXPECT_GT(c.lost, 0u);
  EXPECT_GT(c.reordered, 0u);
  EXPECT_GT(c.duplicated, 0u);

  // With every probability at zero, the same seed must give every datagram back, in order.
  p.loss_pct = p.reorder_pct = p.duplicate_pct = 0;
  const std::vector<int> clean = run_datagrams(p, 9, 500);
  ASSERT_EQ(clean.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(clean[size_t(i)], i);
}

TEST(LinkDecisions, HeldDatagramLeavesAfterTheNextOrAfterTheHoldTime) {
  LinkParams p;
  // Without a queue delay, only the hold decides when a datagram leaves.
  p.reorder_pct = 100;  // every datagram wants holding; only one is held at a time
  p.queue_limit = 1 << 20;
  p.reorder_hold_ns = 50 * kMs;
  // 0 is held and 1 releases it, giving 1 then 0; 2 is held and 3 releases it, giving 3 then 2.
  EXPECT_EQ(run_datagrams(p, 1, 4), (std::vector<int>{1, 0, 3, 2}));

  Direction dir(p, 1);
  const uint8_t byte = 7;
  // A lone datagram has no successor to release it, so only the 50 ms hold can.
  dir.push_datagram(0, 0, 1, &byte, 1);
  Item item;
  EXPECT_FALSE(dir.pop_due(49 * kMs, &item));
  // next_due() reports the hold's deadline even though no item is in the line.
  EXPECT_EQ(dir.next_due(), 50 * kMs);
  EXPECT_TRUE(dir.pop_due(50 * kMs, &item));
}

TEST(LinkTiming, DelayAndRateCapGiveTheDueTimes) {
  LinkParams p;
  p.delay_ns = 40 * kMs;
  // 1e6 bytes per second, so the 1e6 bytes below take about one second.
  p.bytes_per_s = 1e6;  // 8 Mbit/s
  p.queue_limit = 2 << 20;
  Direction dir(p, 1);
  const std::vector<uint8_t> data(1000000, 0x5A);
  dir.push_stream(0, 3, 1, data.data(), data.size());
  // Example: 2 MiB is 2097152 bytes, so 1097152 bytes of room remain after the push.
  EXPECT_EQ(dir.room(), p.queue_limit - data.size());
  Item item;
  // Nothing leaves before the 40 ms one-way delay.
  EXPECT_FALSE(dir.pop_due(40 * kMs - 1, &item));
  int64_t last_due = 0;
  size_t bytes = 0;
  while (dir.pop_due(INT64_MAX / 2, &item)) {
    // Due times must never decrease, since the line is kept as a plain queue.
    EXPECT_GE(item.due_ns, last_due);
    last_due = item.due_ns;
    bytes += item.data.size();
  }
  EXPECT_EQ(bytes, data.size());
  // The bucket's one packet of burst goes at once, the rest at the rate.
  const int64_t expect = 40 * kMs + int64_t((1e6 - Direction::kBurstBytes) / 1e6 * 1e9);
  EXPECT_NEAR(double(last_due), double(expect), double(kMs));
  // Popping moves no bytes out of queued(); only written_stream releases them.
  EXPECT_EQ(dir.queued(), data.size());  // still counted until written out
  dir.written_stream(data.size());
  EXPECT_EQ(dir.queued(), 0u);
}

TEST(LinkBounds, DatagramsBeyondTheQueueBoundAreDropped) {
  LinkParams p;
  p.delay_ns = 100 * kMs;
  // 10000 bytes hold ten 1000-byte datagrams, and with a 100 ms delay nothing leaves at time 0.
  p.queue_limit = 10000;
  Direction dir(p, 1);
  const std::vector<uint8_t> data(1000, 1);
  for (int i = 0; i < 25; ++i) dir.push_datagram(0, 0, 1, data.data(), data.size());
  const DirectionCounts c = dir.counts();
  // Of the 25 pushed, ten fit and the other 15 are dropped, so the peak equals the bound exactly.
  EXPECT_EQ(c.dropped, 15u);
  EXPECT_EQ(c.peak_queued, 10000u);
  EXPECT_EQ(dir.room(), 0u);
}

// linkemu --netns: packets other than datagrams are only delayed, in order, whatever the loss,
// and dropped beyond the queue bound.
TEST(LinkBounds, PacketsCrossInOrderUnharmedAndBeyondTheBoundAreDropped) {
  LinkParams p = lossy();
  // Loss and reordering at 100 % make every datagram vanish while packets pass untouched.
  p.loss_pct = 100;
  p.reorder_pct = 100;
  p.queue_limit = 10000;
  Direction dir(p, 1);
  const std::vector<uint8_t> data(1000, 1);
  for (int i = 0; i < 12; ++i) {
    std::vector<uint8_t> packet = data;
    packet[0] = uint8_t(i);
    // Packets 0 to 9 fill the 10000-byte bound; 10 and 11 are refused. The lost datagrams pushed
    // in between take no room, or fewer packets would fit.
    EXPECT_EQ(dir.push_packet(i * kMs, packet.data(), packet.size()), i < 10) << i;
    dir.push_datagram(i * kMs, 0, 0, data.data(), data.size());  // lost, every one
  }
  Item item;
  int next = 0;
  while (dir.pop_due(INT64_MAX / 2, &item)) {
    EXPECT_FALSE(item.datagram);
    EXPECT_EQ(item.data[0], next++);
    // No packet leaves before the one-way delay.
    EXPECT_GE(item.due_ns, p.delay_ns);
    // Releases the bytes, so queued() ends at 0.
    dir.written_packet(item.data.size());
  }
  EXPECT_EQ(next, 10);
  const DirectionCounts c = dir.counts();
  EXPECT_EQ(c.packets_in, 10u);
  EXPECT_EQ(c.packets_out, 10u);
  EXPECT_EQ(c.packets_dropped, 2u);
  EXPECT_EQ(c.lost, 12u);
  EXPECT_EQ(dir.queued(), 0u);
}

// Every pid below the largest pid_max has its own /30 in 10.0.0.0/8 and a device name that fits.
TEST(LinkemuNetnsAddresses, OneSubnetPerPid) {
  // 4194303 is 2^22 - 1; times 4 it gives 0xFFFFFC, which still fits below the 10 in the top byte.
  for (pid_t pid : {1, 2, 4194303}) {
    const NetnsAddresses a = netns_addresses(pid);
    const uint32_t outer = ntohl(a.outer.s_addr), inner = ntohl(a.inner.s_addr);
    EXPECT_EQ(outer >> 24, 10u) << pid;
    EXPECT_EQ(outer & ~3u, uint32_t(0x0A000000u + uint32_t(pid) * 4)) << pid;
    EXPECT_EQ(inner, outer + 1) << pid;
    // The name must leave room for the terminating zero within IFNAMSIZ.
    EXPECT_LT(a.outer_device.size(), size_t(IFNAMSIZ)) << pid;
  }
  EXPECT_NE(netns_addresses(1).outer_device, netns_addresses(2).outer_device);
}

TEST(LinkemuCli, PortsParseAndPrint) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<int> ports;
    const char* printed;
  } cases[] = {
      {"7200", true, {7200}, "7200"},
      {"7201,7200,7200", true, {7200, 7201}, "7200-7201"},
      {"7400-7403,7200", true, {7200, 7400, 7401, 7402, 7403}, "7200,7400-7403"},
      {"0", false, {}, ""},
      {"65536", false, {}, ""},
      {"7403-7400", false, {}, ""},
      {"1-1000", false, {}, ""},
      {"7200,", false, {}, ""},
      {"x", false, {}, ""},
  };
  for (const Case& c : cases) {
    std::vector<int> ports;
    EXPECT_EQ(parse_ports(c.text, &ports), c.ok) << c.text;
    // After a failure the contents of ports are not checked.
    if (!c.ok) continue;
    EXPECT_EQ(ports, c.ports) << c.text;
    EXPECT_EQ(format_ports(ports), c.printed);
  }
}

TEST(LinkemuCli, OptionsAndTheirErrors) {
  const char* good[] = {"linkemu", "--tcp", "7200", "--udp", "7400-7431", "--delay", "25",
                        "--rate", "12.5", "--loss", "3", "--reorder", "1", "--duplicate",
                        "0.5", "--seed", "99", "--seconds", "20", "--listen", "127.0.0.3"};
  Cli cli;
  std::string error;
  ASSERT_TRUE(parse_cli(int(std::size(good)), good, &cli, &error)) << error;
  EXPECT_EQ(cli.options.tcp_ports, std::vector<int>{7200});
  // The range 7400-7431 holds 32 ports.
  EXPECT_EQ(cli.options.udp_ports.size(), 32u);
  EXPECT_EQ(cli.options.delay_ms, 25);
  EXPECT_DOUBLE_EQ(cli.options.rate_mbit, 12.5);
  EXPECT_EQ(cli.options.seed, 99u);
  EXPECT_EQ(cli.seconds, 20);
  EXPECT_EQ(ntohl(cli.options.listen_addr.s_addr), 0x7F000003u);
  EXPECT_EQ(ntohl(cli.options.forward_addr.s_addr), 0x7F000001u);

  // Everything after "--" belongs to the command, including options that linkemu also has.
  const char* netns[] = {"linkemu", "--netns", "--delay", "15", "--loss", "5", "--",
                         "hbq_viewer", "--host", "x", "--tcp", "1"};
  // The same Cli is used again; the values asserted below come from this parse.
  ASSERT_TRUE(parse_cli(int(std::size(netns)), netns, &cli, &error)) << error;
  EXPECT_TRUE(cli.netns);
  EXPECT_EQ(cli.options.delay_ms, 15);
  EXPECT_EQ(cli.command, (std::vector<std::string>{"hbq_viewer", "--host", "x", "--tcp", "1"}));

  const std::vector<std::vector<const char*>> bad = {
      {"linkemu", "--netns"},                      // no command
      {"linkemu", "--netns", "--"},                // no command
      {"linkemu", "--netns", "--tcp", "7200", "--", "true"},  // the relay's option
      {"linkemu", "--tcp", "7200", "--", "true"},  // a command without --netns
      {"linkemu"},                                 // no ports
      {"linkemu", "--tcp"},                        // no value
      {"linkemu", "--tcp", "7200", "--loss", "101"},
      {"linkemu", "--tcp", "7200", "--delay", "-1"},
      {"linkemu", "--tcp", "7200", "--seconds", "0"},
      {"linkemu", "--tcp", "7200", "--seconds", "86401"},
      {"linkemu", "--tcp", "7200", "--seed", "-3"},
      {"linkemu", "--tcp", "7200", "--listen", "localhost"},
      {"linkemu", "--tcp", "7200", "--bogus", "1"},
  };
  for (const auto& argv : bad) {
    EXPECT_FALSE(parse_cli(int(argv.size()), argv.data(), &cli, &error)) << argv.back();
    // Each rejection must carry a reason; main treats an empty error as a request for usage and
    // exits with 0.
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace zyk::linkemu
