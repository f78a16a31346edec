// What the sender does when something it allocates or starts fails, or its key cannot be used:
// the process never ends; the failure costs that stripe or that receiver's link, and the sender
// goes on serving the others.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <ostream>

#include "common/tests/log_capture.h"
#include "jrt/libjrt/sender/tests/sender_fixture.h"

namespace {

using jrt_test::test_receiver;
using sender_test::harness;
using sender_test::stats;

// Failures to inject, per kind: how many of the next attempts fail.
std::atomic<int> g_failures[3];

bool inject(sender_fault what) {
  std::atomic<int>& left = g_failures[int(what)];
  for (int n = left.load(); n > 0;) {
    if (left.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

sender_options with_faults() {
  sender_options o = harness::default_options();
  o.fault = inject;
  return o;
}

// A receiver that joins and gets one whole frame of the next capture: the sender serves.
void gets_a_frame(harness& h, int expected_live) {
  test_receiver rx(h.pair(), 60000);
  ASSERT_TRUE(rx.join());
  ASSERT_TRUE(h.wait_live(expected_live));
  h.capture();
  test_receiver::message m;
  ASSERT_TRUE(rx.read_until(JRT_FRAME_END, m));
  EXPECT_EQ(m.header.count, 4) << "every stripe of the frame";
  rx.close();
  ASSERT_TRUE(h.wait_bridges(0));
}

struct refusal_case {
  const char* name;
  sender_fault fault;
  bool refuse_receivers;  // the key cannot be used: no fault, every receiver refused
  bool config_sent;       // the receiver got as far as the configuration exchange
};
std::ostream& operator<<(std::ostream& os, const refusal_case& c) { return os << c.name; }

class RefusedReceiver : public ::testing::TestWithParam<refusal_case> {
 protected:
  void SetUp() override {
    for (auto& f : g_failures) f.store(0);
  }
};

// The refused receiver's connection ends (it is told nothing, or nothing after the exchange); the
// sender lives on and, with the fault gone, serves the next one.
TEST_P(RefusedReceiver, OnlyThatReceiverGoes) {
  const refusal_case& c = GetParam();
  sender_options options = with_faults();
  options.refuse_receivers = c.refuse_receivers;
  harness h(options);
  if (!c.refuse_receivers) g_failures[int(c.fault)].store(1);
  {
    test_receiver rx(h.pair(), 60000);
    if (c.config_sent) {
      ASSERT_TRUE(rx.join());
    }
    EXPECT_TRUE(rx.sees_end_of_stream());
    ASSERT_TRUE(h.wait_bridges(0)) << "its bridge returned";
  }
  h.capture();  // the application draws on
  EXPECT_EQ(h.sender().live_receivers(), 0);
  if (c.refuse_receivers) {
    test_receiver again(h.pair(), 60000);
    EXPECT_TRUE(again.sees_end_of_stream()) << "every receiver is refused";
    ASSERT_TRUE(h.wait_bridges(0));
  } else {
    gets_a_frame(h, 1);
  }
  EXPECT_EQ(stats().pixels_freed.load(), stats().pixels_allocated.load());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RefusedReceiver,
    ::testing::Values(
        refusal_case{"KeyUnusable", sender_fault::pixel_carrier, true, false},
        refusal_case{"WriterDescriptors", sender_fault::writer_descriptors, false, false},
        refusal_case{"WriterThread", sender_fault::writer_thread, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A carrier that cannot be made drops its stripe only: the frame ends with the stripes that were
// carried, the dropped pixels are released, and the next frame is whole.
// One frame's messages up to its acknowledgement request, which is answered: the stripes sent
// and the count its end carries.
struct frame_seen {
  int stripes = 0;
  int32_t count = -1;
};
frame_seen read_frame(test_receiver& rx) {
  frame_seen f;
  test_receiver::message m;
  while (rx.read_message(m)) {
    if (m.header.type == JRT_PIXELS_COMPRESSED || m.header.type == JRT_PIXELS) ++f.stripes;
    if (m.header.type == JRT_FRAME_END) f.count = m.header.count;
    if (m.header.type == JRT_ACK) {
      rx.send_ack(m.header.frame);
      break;
    }
  }
  return f;
}

// A carrier that cannot be made drops its stripe only: the frame ends with the stripes that were
// carried, the dropped pixels are released, and the next frame is whole.
TEST(CarrierFault, DropsThatStripeOnly) {
  for (auto& f : g_failures) f.store(0);
  harness h(with_faults());
  test_receiver rx(h.pair(), 60000);
  ASSERT_TRUE(rx.join());
  ASSERT_TRUE(h.wait_live(1));
  std::string err;
  for (const bool whole_frame : {false, true}) {
    SCOPED_TRACE(whole_frame ? "whole frame" : "stripe by stripe");
    g_failures[int(sender_fault::pixel_carrier)].store(2);
    {
      zyk::test::log_capture capture;
      h.capture(sender_test::kWindow, {}, 4, sender_test::kClient, whole_frame);
      err += capture.text();
    }
    const frame_seen dropped = read_frame(rx);
    EXPECT_EQ(dropped.count, 2);
    EXPECT_EQ(dropped.stripes, 2);
    h.capture(sender_test::kWindow, {}, 4, sender_test::kClient, whole_frame);
    const frame_seen whole = read_frame(rx);
    EXPECT_EQ(whole.count, 4);
    EXPECT_EQ(whole.stripes, 4);
  }
  // At most once a second: the first drop is told.
  EXPECT_NE(err.find("failed to allocate pixel carrier object; stripe dropped\n"),
            std::string::npos)
      << err;
  rx.close();
  ASSERT_TRUE(h.wait_bridges(0));
  EXPECT_EQ(stats().pixels_freed.load(), stats().pixels_allocated.load());
}

}  // namespace
