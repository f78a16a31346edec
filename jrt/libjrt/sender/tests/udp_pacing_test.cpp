/*
 * Checks the sender's UDP decisions as plain functions, without sockets: a pacing state fed
 * acknowledgement percents, the round-trip range that selects UDP, the verdict and report for a
 * probe datagram against a link's two words and its TCP peer, and a scanner that cuts
 * acknowledgement records out of a TCP byte stream. Each pacing case is a table of runs applied in
 * order to one state, and every message printed is compared in order. The scanner tests feed one
 * stream whole, byte by byte and in random chunks, and require the same events each time.
 */
#include "jrt/libjrt/sender/udp_pacing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// ---- Pacing ------------------------------------------------------------------------------------

struct ack_run {
  // A run feeds the same percent count times; show_partial picks the threshold, so 95 is good with
  // it while 99 is bad without it.
  int count;
  uint8_t percent;
  bool show_partial = true;
};

struct pacing_case {
  const char* name;
  udp_pacing_state start;
  std::vector<ack_run> runs;
  // Compared field by field as pacing_ms, good_run, bad_run, last_bad_percent and slowdowns, the
  // order the table's braces use.
  udp_pacing_state end;
  std::vector<std::string> printed;  // every message, in order
};

std::vector<pacing_case> pacing_cases() {
  const auto slowed = [](int ms) {
    return "UDP pacing slowed to " + std::to_string(ms) + " ms to reduce loss rate\n";
  };
  const auto quickened = [](int ms) {
    return "UDP pacing quickened to " + std::to_string(ms) + " ms\n";
  };
  // The cases trace the rules: four bad in a row slow by 1 ms, a further slowdown needs a percent
  // above last_bad_percent, pacing stops at 20, and 3001 good in a row quicken by 1 ms except at
  // 0. For example {4, 50}, {6, 40}, {1, 60} gives 1 ms after the four 50s, no change through the
  // 40s, and 2 ms at the 60.
  return {
      {"three bad are not enough", {}, {{3, 50}}, {0, 0, 3, 0, 0}, {}},
      {"four bad at pacing 0 slow to 1", {}, {{4, 50}}, {1, 0, 0, 50, 1}, {slowed(1)}},
      {"95 is good with show-partial", {}, {{4, 95}}, {0, 4, 0, 0, 0}, {}},
      {"94 is bad with show-partial", {}, {{4, 94}}, {1, 0, 0, 94, 1}, {slowed(1)}},
      {"99 is bad without show-partial", {}, {{4, 99, false}}, {1, 0, 0, 99, 1}, {slowed(1)}},
      {"100 is good without show-partial", {}, {{4, 100, false}}, {0, 4, 0, 0, 0}, {}},
      // A bad one leaves the good run as it is: only a quickening restarts it.
      {"a good one breaks the bad run", {}, {{3, 10}, {1, 100}, {3, 10}}, {0, 1, 3, 0, 0}, {}},
      {"further slowdown needs a higher percent",
       {},
       {{4, 50}, {6, 40}, {1, 60}},
       {2, 0, 0, 60, 2},
       {slowed(1), slowed(2)}},
      {"an equal percent is not higher", {}, {{4, 50}, {8, 50}}, {1, 0, 8, 50, 1}, {slowed(1)}},
      {"cap at 20 without a message",
       {20, 0, 0, 0, 0},
       {{4, 50}},
       {20, 0, 0, 50, 0},
       {}},
      {"cap at 20 after slowdowns", {20, 0, 0, 10, 3}, {{4, 50}}, {20, 0, 0, 50, 3}, {}},
      {"19 slows to 20 with a message", {19, 0, 0, 0, 0}, {{4, 50}}, {20, 0, 0, 50, 1},
       {slowed(20)}},
      {"3000 good are not enough", {4, 0, 0, 0, 2}, {{3000, 100}}, {4, 3000, 0, 0, 2}, {}},
      {"3001 good quicken 4 to 3",
       {4, 0, 0, 0, 2},
       {{3001, 97}},
       {3, 0, 0, 96, 0},
       {quickened(3)}},
      {"at pacing 0 the good run keeps growing", {}, {{3005, 100}}, {0, 3005, 0, 0, 0}, {}},
      {"after a quickening the bad run alone slows again",
       {4, 0, 0, 90, 5},
       {{3001, 100}, {4, 20}},
       {4, 0, 0, 20, 1},
       {quickened(3), slowed(4)}},
  };
}

TEST(UdpPacing, AcknowledgementSequences) {
  for (const pacing_case& c : pacing_cases()) {
    SCOPED_TRACE(c.name);
    udp_pacing_state s = c.start;
    std::vector<std::string> printed;
    for (const ack_run& run : c.runs) {
      for (int i = 0; i < run.count; ++i) {
        const udp_pacing_result r = udp_pacing_evaluate(s, run.percent, run.show_partial);
        // The result carries the pacing after this acknowledgement, so it must match the state the
        // call just updated.
        EXPECT_EQ(r.pacing_ms, s.pacing_ms);
        // A message is collected only for a slowdown or a quickening; with no event the message
        // must be empty.
        if (r.event != udp_pacing_event::none) printed.push_back(udp_pacing_message(r));
        else EXPECT_EQ(udp_pacing_message(r), "");
      }
    }
    EXPECT_EQ(s.pacing_ms, c.end.pacing_ms);
    EXPECT_EQ(s.good_run, c.end.good_run);
    EXPECT_EQ(s.bad_run, c.end.bad_run);
    EXPECT_EQ(s.last_bad_percent, c.end.last_bad_percent);
    EXPECT_EQ(s.slowdowns, c.end.slowdowns);
    EXPECT_EQ(printed, c.printed);
  }
}

TEST(UdpPacing, NeverPassesTheCapUnderEndlessLoss) {
  udp_pacing_state s;
  uint8_t p = 0;
  for (int i = 0; i < 10000; ++i) {
    udp_pacing_evaluate(s, p, true);
    // Percents climb from 0 to 94 and wrap, all below 95, so with show-partial each is bad, and
    // the climb keeps passing the last bad percent so slowdowns go on until the cap.
    p = uint8_t((p + 1) % 95);  // rising percents allow every further slowdown
    ASSERT_LE(s.pacing_ms, UDP_PACING_MAX_MS);
  }
  EXPECT_EQ(s.pacing_ms, UDP_PACING_MAX_MS);
}

// ---- RTT ---------------------------------------------------------------------------------------

TEST(UdpRtt, OnlyLinksFrom26To99999MsSelectUdp) {
  // The range is inclusive at both ends: 26 and 99999 select UDP, 25 and 100000 do not, and a
  // negative round trip does not.
  EXPECT_FALSE(udp_rtt_selects(-1));
  EXPECT_FALSE(udp_rtt_selects(25));
  EXPECT_TRUE(udp_rtt_selects(26));
  EXPECT_TRUE(udp_rtt_selects(99999));
  EXPECT_FALSE(udp_rtt_selects(100000));
}

// ---- Probes ------------------------------------------------------------------------------------

sockaddr_in address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

std::vector<uint8_t> probe_bytes(uint32_t a, uint32_t b) {
  jrt_udp_probe p;
  p.probe_word_a = a;
  p.probe_word_b = b;
  const auto bytes = jrt_encoded(p);
  return {bytes.begin(), bytes.end()};
}

TEST(UdpProbe, OnlyTheLinksWordsFromItsPeerAreAccepted) {
  constexpr uint32_t A = 0x9E3779B9, B = 0x7F4A7C15;
  const sockaddr_in peer = address("10.1.2.3", 40000);  // the TCP peer
  const std::vector<uint8_t> good = probe_bytes(A, B);
  std::vector<uint8_t> longer = good;
  // A datagram padded past the probe's 40 bytes is still valid; only a short one is refused.
  longer.resize(1500, 0xAA);
  std::vector<uint8_t> bad_len = good;
  // Byte 4 holds the length field and byte 0 the type; each is changed alone so that the check
  // refusing it can be told apart.
  bad_len[4] = 41;
  std::vector<uint8_t> bad_type = good;
  bad_type[0] = 0xE7;

  struct row {
    const char* name;
    std::vector<uint8_t> bytes;
    sockaddr_in source;
    udp_probe_verdict verdict;
    std::string report;
  };
  // Words that do not match print this same report, so only the verdict separates them from a
  // valid probe.
  const std::string accepted = "udp probe received\nudp payload size correct for probe\n";
  // The reports show the order of the checks: the source address first, its port ignored, then the
  // type byte, then the size, the length field, and the words last; an empty datagram fails at the
  // type, read as 0, before any size check.
  const std::vector<row> rows = {
      {"right words, another port", good, address("10.1.2.3", 51234), udp_probe_verdict::valid,
       accepted},
      {"longer than 40 bytes", longer, peer, udp_probe_verdict::valid, accepted},
      {"word a changed", probe_bytes(A ^ 1, B), peer, udp_probe_verdict::wrong_words, accepted},
      {"word b changed", probe_bytes(A, B + 1), peer, udp_probe_verdict::wrong_words, accepted},
      {"words swapped", probe_bytes(B, A), peer, udp_probe_verdict::wrong_words, accepted},
      {"other address", good, address("10.1.2.4", 40000), udp_probe_verdict::foreign_source,
       "udp datagram not from the receiver's address ignored\n"},
      {"empty", {}, peer, udp_probe_verdict::bad_type, "msg type not correct 0 e0\n"},
      {"39 bytes", {good.begin(), good.end() - 1}, peer, udp_probe_verdict::short_datagram,
       "udp probe received\nudp probe too short\n"},
      {"type only", {0xE0}, peer, udp_probe_verdict::short_datagram,
       "udp probe received\nudp probe too short\n"},
      {"express type", bad_type, peer, udp_probe_verdict::bad_type,
       "msg type not correct e7 e0\n"},
      {"len 41", bad_len, peer, udp_probe_verdict::bad_len,
       "udp probe received\npayload size not correct\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const udp_probe_check_result got = udp_probe_check(r.bytes, A, B, r.source, peer);
    EXPECT_EQ(got.verdict, r.verdict);
    EXPECT_EQ(udp_probe_report(got), r.report);
  }

  // A link left without proof words (no CSPRNG) accepts nothing, not even zero words.
  EXPECT_EQ(udp_probe_check(probe_bytes(0, 0), 0, 0, peer, peer).verdict,
            udp_probe_verdict::wrong_words);

  // A peer that is not IPv4 matches nothing.
  sockaddr_in unknown = peer;
  // Changing only the family of the expected peer is enough to refuse a source with the same
  // address and port.
  unknown.sin_family = AF_UNSPEC;
  EXPECT_EQ(udp_probe_check(good, A, B, peer, unknown).verdict, udp_probe_verdict::foreign_source);
}

// ---- Acknowledgement stream ------------------------------------------------------------------

std::vector<uint8_t> ack_bytes(uint8_t percent, int32_t frame) {
  ack_msg m;
  m.percent = percent;
  m.frame = frame;
  m.mcus_remaining = 0x0B;  // a 0x0B inside a record never starts another one
  auto b = jrt_encoded(m);
  b[1500 - 1] = 0x0B;
  return {b.begin(), b.end()};
}

struct scan_out {
  char kind;  // 'a' ack, 's' skipped
  int percent;
  int frame;
  bool operator==(const scan_out&) const = default;
};

// Reduces events to kind, percent and frame so that expected lists compare by value; a skip's
// fields are zeroed.
std::vector<scan_out> summarise(const std::vector<ack_scan_event>& events) {
  std::vector<scan_out> out;
  for (const ack_scan_event& e : events)
    out.push_back(e.kind == ack_scan_event::ack
                      ? scan_out{'a', e.record.percent, e.record.frame}
                      : scan_out{'s', 0, 0});
  return out;
}

TEST(AckScanner, ChunkingNeverChangesTheEvents) {
  std::vector<uint8_t> stream;
  const auto junk = [&](size_t n) { stream.insert(stream.end(), n, 0x5A); };
  const auto ack = [&](uint8_t p, int32_t f) {
    const auto b = ack_bytes(p, f);
    stream.insert(stream.end(), b.begin(), b.end());
  };
  ack(100, 1);
  junk(7);
  ack(96, 2);
  junk(1500);  // one lost record
  ack(40, 3);
  junk(3000);  // two
  junk(1499);
  ack(100, 4);  // its 0x0B is the 1500th byte read: still a record
  junk(1499);   // left pending: no event
  // Each 1500 junk bytes yield one skip event, so 1500 give one, 3000 give two, and a run of 1499
  // gives none.
  const std::vector<scan_out> expected = {{'a', 100, 1}, {'a', 96, 2}, {'s', 0, 0},
                                          {'a', 40, 3},  {'s', 0, 0},  {'s', 0, 0},
                                          {'a', 100, 4}};

  ack_scanner whole;
  std::vector<ack_scan_event> events;
  whole.feed(stream, events);
  EXPECT_EQ(summarise(events), expected);
  EXPECT_FALSE(whole.in_record());
  // The trailing 1499 junk bytes stay buffered outside a record, one short of a skip.
  EXPECT_EQ(whole.pending(), 1499u);

  ack_scanner bytewise;
  events.clear();
  for (uint8_t b : stream) bytewise.feed(std::span<const uint8_t>(&b, 1), events);
  EXPECT_EQ(summarise(events), expected);

  std::mt19937 rng(7);
  for (int trial = 0; trial < 50; ++trial) {
    ack_scanner chunked;
    events.clear();
    size_t at = 0;
    while (at < stream.size()) {
      // Chunks run from 0 to 3999 bytes, so empty feeds and chunks spanning several records both
      // occur; the fixed seed makes each trial repeatable.
      const size_t n = std::min(stream.size() - at, size_t(rng() % 4000));
      chunked.feed(std::span<const uint8_t>(stream.data() + at, n), events);
      at += n;
    }
    ASSERT_EQ(summarise(events), expected) << "trial " << trial;
  }
}

TEST(AckScanner, HoldsARecordAcrossChunks) {
  const std::vector<uint8_t> rec = ack_bytes(77, 9);
  ack_scanner s;
  std::vector<ack_scan_event> events;
  // The first 1000 bytes of the record give no event yet are held: the scanner is inside a record
  // with 1000 bytes pending.
  s.feed(std::span<const uint8_t>(rec.data(), 1000), events);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(s.in_record());
  EXPECT_EQ(s.pending(), 1000u);
  // The remaining 500 bytes complete it, yielding one ack whose percent, frame and len come from
  // the encoded record.
  s.feed(std::span<const uint8_t>(rec.data() + 1000, 500), events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].record.percent, 77);
  EXPECT_EQ(events[0].record.frame, 9);
  EXPECT_EQ(events[0].record.len, JRT_ACK_MSG_LEN);
}

}  // namespace
