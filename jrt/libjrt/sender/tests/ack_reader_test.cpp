// The acknowledgement reader reads what the receiver sent in chunks and cuts it into records in
// memory: however the bytes are grouped into writes, every record (and every run of 1500 bytes
// without one) releases one request, as reading byte by byte would.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <thread>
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
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  receiver_link link(fds[0], skip_settings{});
  constexpr int32_t kRequests = 8;
  for (int i = 0; i < kRequests; ++i) link.ack_sent();
  std::thread reader([&] { ack_reader(link, link_limits{}); });

  // The writes may reach the reader apart or together: the outcome must not depend on it.
  for (const auto& w : c.writes) ASSERT_EQ(send(fds[1], w.data(), w.size(), 0), ssize_t(w.size()));
  EXPECT_TRUE(sender_test::eventually(
      [&] { return link.acks_outstanding() == kRequests - c.released; }))
      << link.acks_outstanding();
  EXPECT_FALSE(link.failed());

  close(fds[1]);  // the receiver leaves: the reader ends and fails the link
  reader.join();
  EXPECT_TRUE(link.failed());
  EXPECT_EQ(link.acks_outstanding(), kRequests - c.released) << "nothing released at the end";
  close(fds[0]);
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
