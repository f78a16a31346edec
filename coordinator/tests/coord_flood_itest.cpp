// The coordinator program under a flood of keyless callers: 8 flooders of one kind, each joining
// again at once when hung up on. Every flooder is hung up on, the program lives, and honest
// pairings complete during the flood, their sender's late answers (stray messages of pairings that
// ended) included. The program's memory before and during the flood is printed, not asserted.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "coordinator/tests/coord_fixture.h"
#include "coordinator/tests/coord_flood.h"
#include "coordinator/tests/coord_process.h"
#include "protocol/caller.h"
#include "tests/support/eventually.h"

namespace coord_test {
namespace {

constexpr int kFlooders = 8;
constexpr int kHonestPairings = 3;

// Until every flooder has been hung up on `times` times (bounded by kWaitMs).
bool all_hung_up(const std::vector<std::unique_ptr<Flooder>>& flooders, int times) {
  return zyk::test::eventually(
      [&] {
        return std::all_of(flooders.begin(), flooders.end(),
                           [&](const auto& f) { return f->joins() >= times + 1; });
      },
      kWaitMs);
}

class KeylessFlood : public ::testing::TestWithParam<Flood_kind> {};

TEST_P(KeylessFlood, FloodersAreHungUpOnWhileHonestPairingsComplete) {
  CoordinatorProcess coord(3);
  const long before_kib = coord.rss_kib();
  std::vector<std::unique_ptr<Flooder>> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    flooders.push_back(
        std::make_unique<Flooder>(coord.port(), GetParam(), "flood-" + std::to_string(i)));
  }
  ASSERT_TRUE(all_hung_up(flooders, 1));

  // An honest sender with late answers: strays up to the allowance before it pairs, and two after
  // each pairing, which its pairings' messages make room for.
  Peer sender = Peer::connect_to(coord.port());
  ASSERT_TRUE(handshake_sender(sender, "honest"));
  for (uint64_t i = 0; i < Caller::kUselessAllowance; ++i) sender.send("Listening 1234ABCD 7201");
  for (int n = 0; n < kHonestPairings; ++n) {
    SCOPED_TRACE(n);
    Pairing p;
    p.sender = std::move(sender);
    p.viewer = Peer::connect_to(coord.port());
    ASSERT_TRUE(handshake_viewer(p.viewer, "honest", "nick"));
    p.run_to_end();
    if (HasFatalFailure()) return;
    p.sender.send("Listening " + p.V + " " + p.P);  // late: the pairing has ended
    p.sender.send("Sender Happy " + p.V + " " + p.P);
    sender = std::move(p.sender);
  }
  EXPECT_TRUE(all_hung_up(flooders, 2));  // the flood went on all along
  EXPECT_TRUE(coord.alive());
  const long during_kib = coord.rss_kib();
  uint64_t sent = 0;
  for (auto& f : flooders) sent += f->sent();
  for (auto& f : flooders) f->stop();
  std::printf("[ FIGURES  ] %s flood: coordinator RSS %ld KiB before, %ld KiB at its end, "
              "%llu flood messages sent\n",
              GetParam().name, before_kib, during_kib, static_cast<unsigned long long>(sent));
}

// A caller with a pairing of its own that repeats one message of it, which the coordinator acted
// on the first time: the repeats are of no use, so the caller is hung up on, and its partner
// heard the message once only.
struct Repeat {
  const char* name;
  bool by_sender;  // else by the viewer
  bool after_connect;  // the pairing has gone as far as the viewer's "Connect "
  std::string (*message)(const Pairing& p);
};

std::ostream& operator<<(std::ostream& os, const Repeat& r) { return os << r.name; }

const Repeat kRepeats[] = {
    {"listening", true, false, [](const Pairing& p) { return "Listening " + p.V + " " + p.P; }},
    {"connected", false, true, [](const Pairing& p) { return "Connected " + p.S + " " + p.P; }},
};

// Any forward of a repeat follows its first within the dispatcher's milliseconds.
constexpr int kRepeatsSettleMs = 500;

class RepeatedMessage : public ::testing::TestWithParam<Repeat> {};

TEST_P(RepeatedMessage, OfAPairingOfItsOwnIsHungUpOn) {
  const Repeat& r = GetParam();
  CoordinatorProcess coord(3);
  Pairing p = Pairing::join(coord.port(), "repeat");
  p.nominated();
  p.approved();
  if (r.after_connect) p.listening();
  if (HasFatalFailure()) return;
  Peer& repeater = r.by_sender ? p.sender : p.viewer;
  Peer& partner = r.by_sender ? p.viewer : p.sender;
  const std::string message = r.message(p);
  std::string bytes;
  for (uint64_t i = 0; i < 4 * Caller::kUselessAllowance; ++i) bytes += message + '\0';
  repeater.send_raw(bytes);
  EXPECT_TRUE(repeater.closed_within(kWaitMs)) << "never hung up on";
  // The partner heard the first one forwarded, and none of the repeats.
  const char* forward = r.by_sender ? "Connect " : "Remoteseat Happy ";
  auto first = partner.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind(forward, 0), 0u) << *first;
  for (auto m = partner.next(kRepeatsSettleMs); m; m = partner.next(kRepeatsSettleMs)) {
    EXPECT_NE(m->rfind(forward, 0), 0u) << "a repeat was forwarded";
  }
  EXPECT_TRUE(coord.alive());
}

INSTANTIATE_TEST_SUITE_P(Table, RepeatedMessage, ::testing::ValuesIn(kRepeats),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<Flood_kind> all_kinds() {
  std::vector<Flood_kind> kinds(std::begin(kFloodKinds), std::end(kFloodKinds));
  kinds.push_back(kNoKeyword);
  return kinds;
}

INSTANTIATE_TEST_SUITE_P(Table, KeylessFlood, ::testing::ValuesIn(all_kinds()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace coord_test
