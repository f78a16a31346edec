// The sender loop reads what the receiver sent in chunks and cuts it into records in memory:
// however the bytes are grouped into writes and reads, every record (and every run of 1500 bytes
// without one) releases one request, as reading byte by byte would.
#include <gtest/gtest.h>
#include <algorithm>
#include <ostream>
#include <vector>

#include "jrt/libjrt/sender/receiver_link.h"
#include "jrt/libjrt/sender/sender_loop.h"
#include "jrt/libjrt/sender/tests/sender_fixture.h"

namespace {

std::vector<uint8_t> ack_bytes(int32_t frame) {
  ack_msg a;
  a.percent = 100;
  a.frame = frame;
  const auto b = jrt_encoded(a);
  return std::vector<uint8_t>(b.begin(), b.end());
}

std::vector<uint8_t> junk(size_t n) { return std::vector<uint8_t>(n, 0x5A); }

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct ack_case {
  const char* name;
  std::vector<std::vector<uint8_t>> writes;  // each one send() by the receiver
  int32_t released;                          // requests the reader releases
};
std::ostream& operator<<(std::ostream& os, const ack_case& c) { return os << c.name; }

class AckReaderTable : public ::testing::TestWithParam<ack_case> {};

TEST_P(AckReaderTable, ReleasesOneRequestPerRecord) {
  const ack_case& c = GetParam();
  // The writes may reach the loop apart, together, or cut anew by its reads of 8 records' room:
  // the outcome must not depend on it.
  const std::vector<uint8_t> all = [&] {
    std::vector<uint8_t> bytes;
    for (const auto& w : c.writes) bytes.insert(bytes.end(), w.begin(), w.end());
    return bytes;
  }();
  std::vector<std::vector<uint8_t>> in_reads;
  for (size_t at = 0; at < all.size(); at += 8 * ack_msg::wire_size) {
    const size_t end = std::min(all.size(), at + 8 * ack_msg::wire_size);
    in_reads.emplace_back(all.begin() + ptrdiff_t(at), all.begin() + ptrdiff_t(end));
  }
  const std::vector<std::vector<uint8_t>> groupings[] = {c.writes, {all}, in_reads};
  for (const auto& pieces : groupings) {
    receiver_link link(-1, skip_settings{});
    constexpr int32_t kRequests = 8;
    for (int i = 0; i < kRequests; ++i) link.ack_sent();
    ack_intake intake;
    for (const auto& piece : pieces) intake.feed(link, piece);
    EXPECT_EQ(link.acks_outstanding(), kRequests - c.released) << pieces.size() << " pieces";
  }
}

const std::vector<uint8_t> kA1 = ack_bytes(1), kA2 = ack_bytes(2), kA3 = ack_bytes(3);

INSTANTIATE_TEST_SUITE_P(
    Segments, AckReaderTable,
    ::testing::Values(
        ack_case{"one_record", {kA1}, 1},
        ack_case{"many_in_one_segment", {join({kA1, kA2, kA3, kA1, kA2})}, 5},
        ack_case{"split_across_segments",
                 {std::vector<uint8_t>(kA1.begin(), kA1.begin() + 1),
                  std::vector<uint8_t>(kA1.begin() + 1, kA1.begin() + 700),
                  join({std::vector<uint8_t>(kA1.begin() + 700, kA1.end()),
                        std::vector<uint8_t>(kA2.begin(), kA2.begin() + 3)}),
                  std::vector<uint8_t>(kA2.begin() + 3, kA2.end())},
                 2},
        ack_case{"junk_before_the_record", {join({junk(7), kA1}), join({junk(1499), kA2})}, 2},
        ack_case{"a_run_of_1500_without_a_record", {junk(1500), join({junk(3000), kA3})}, 4},
        ack_case{"an_unfinished_record_releases_nothing", {join({kA1, junk(20)}),
                                                             std::vector<uint8_t>(kA2.begin(),
                                                                                  kA2.begin() + 1499)},
                 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
