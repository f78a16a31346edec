// Pairing a receiver with the sender over loopback: configuration exchange, admission at the
// next capture, the table limit, and failure at every step of the exchange.
#include <gtest/gtest.h>

#include <ostream>

#include "common/tests/log_capture.h"
#include "jrt/libjrt/sender/tests/sender_fixture.h"

namespace {

using jrt_test::test_receiver;
using sender_test::harness;
using sender_test::kWindow;

// The receiver goes through the whole exchange by hand: it reads the configuration header, sends
// its info and echoes the handshake word. Being live is not being admitted: the link counts as
// live after the handshake, but only admit_receivers moves it into the active table.
TEST(Admission, ExchangeThenAdmittedAtTheNextCapture) {
  harness h;
  test_receiver rx(h.pair());

  jrt_cfg_hdr cfg;
  ASSERT_TRUE(rx.read_config(&cfg));
  EXPECT_EQ(cfg.magic, JRT_MAGIC);
  EXPECT_EQ(cfg.release, JRT_RELEASE);
  EXPECT_EQ(cfg.bpp, JRT_BPP);
  EXPECT_EQ(cfg.sender_flags, 0x0Bu);
  EXPECT_GE(cfg.udp_port, uint32_t(JRT_UDP_BASE_PORT));
  EXPECT_TRUE(cfg.probe_word_a != 0 || cfg.probe_word_b != 0);
  ASSERT_TRUE(rx.send_info());
  uint32_t word = 0;
  ASSERT_TRUE(rx.echo_handshake(&word));  // the loop runs before admission
  EXPECT_EQ(word, JRT_TCP_HANDSHAKE_WORD);

  // wait_live(1) shows the handshake completed; the empty table next shows admission still waits
  // for admit_receivers.
  ASSERT_TRUE(h.wait_live(1));
  EXPECT_TRUE(h.sender().active_receivers()->empty()) << "admitted only by a capture";
  h.sender().admit_receivers();
  ASSERT_EQ(h.sender().active_receivers()->size(), 1u);
  EXPECT_TRUE(h.sender().active_receivers()->at(0)->has(JRT_FEATURE_LATENCY));

  // The admitting capture's own messages reach it: geometry first.
  h.capture();
  test_receiver::message m;
  ASSERT_TRUE(rx.read_message(m));
  EXPECT_EQ(m.header.type, JRT_WINDOW_GEOMETRY);
}

// Both receivers become live before any admission, so one admit_receivers call takes them
// together, and table order follows pairing order: the first, with every feature, is at index 0.
TEST(Admission, ReceiversPairedBeforeACaptureAreAdmittedTogetherInOrder) {
  harness h;
  test_receiver first(h.pair());
  ASSERT_TRUE(first.join());
  ASSERT_TRUE(h.wait_live(1));
  test_receiver second(h.pair());
  ASSERT_TRUE(second.join(JRT_FEATURES_ALL & ~JRT_FEATURE_SKYRELAY));
  ASSERT_TRUE(h.wait_live(2));

  // With no active receiver the check holds vacuously; it turns false once a receiver without
  // skyrelay is admitted.
  EXPECT_TRUE(h.sender().all_have_skyrelay()) << "true with no active receiver";
  zyk::test::log_capture capture;
  h.sender().admit_receivers();
  const std::string err = capture.text();
  // The logged seat count jumps from 0 straight to 2, showing both receivers entered in a single
  // admission step.
  EXPECT_NE(err.find("HBQ: added new receiver(s), nRemoteseats from 0 to 2 \n"), std::string::npos);
  auto table = h.sender().active_receivers();
  ASSERT_EQ(table->size(), 2u);
  EXPECT_TRUE(table->at(0)->has(JRT_FEATURE_SKYRELAY));
  EXPECT_FALSE(table->at(1)->has(JRT_FEATURE_SKYRELAY));
  EXPECT_FALSE(h.sender().all_have_skyrelay());
}

// Two links from one harness must get different probe word pairs and different UDP ports.
TEST(Admission, ProofWordsDifferPerLink) {
  harness h;
  test_receiver a(h.pair()), b(h.pair());
  jrt_cfg_hdr ca, cb;
  ASSERT_TRUE(a.read_config(&ca));
  ASSERT_TRUE(b.read_config(&cb));
  EXPECT_FALSE(ca.probe_word_a == cb.probe_word_a && ca.probe_word_b == cb.probe_word_b);
  EXPECT_NE(ca.udp_port, cb.udp_port) << "each link has its own UDP socket";
}

// A receiver that lacks the RGBA feature sets keep_alpha_wanted when it joins. A later receiver
// with every feature does not clear it, so the next capture compresses with keep-alpha set to 1.
TEST(Admission, ReceiverWithoutRgbaMakesEveryLaterStripeKeepAlpha) {
  harness h;
  test_receiver old_rx(h.pair());
  zyk::test::log_capture capture;
  ASSERT_TRUE(old_rx.join(JRT_FEATURES_ALL & ~JRT_FEATURE_RGBA));
  ASSERT_TRUE(h.wait_live(1));
  const std::string err = capture.text();
  EXPECT_NE(err.find("does not optimally handle RGBA"), std::string::npos);
  EXPECT_NE(err.find("flags1=d\n"), std::string::npos);
  EXPECT_TRUE(h.sender().keep_alpha_wanted());

  test_receiver new_rx(h.pair());
  ASSERT_TRUE(new_rx.join());
  ASSERT_TRUE(h.wait_live(2));
  EXPECT_TRUE(h.sender().keep_alpha_wanted()) << "never cleared";

  h.capture();
  test_receiver::message m;
  ASSERT_TRUE(new_rx.read_until(JRT_PIXELS_COMPRESSED, m));
  EXPECT_EQ(sender_test::stats().last_keep_alpha.load(), 1);
}

// Each of the two magic fields is corrupted in turn; either one alone makes the sender close the
// link without a handshake.
TEST(Admission, WrongRemoteseatInfoMagicFailsTheLink) {
  for (const bool bad_base : {true, false}) {
    harness h;
    test_receiver rx(h.pair());
    ASSERT_TRUE(rx.read_config());
    RemoteseatInfo info;
    (bad_base ? info.base : info.rsbase) = 0x12345678;
    ASSERT_TRUE(rx.send_info(info));
    EXPECT_TRUE(rx.sees_end_of_stream()) << "no handshake for a foreign peer";
    // The link's bridge has to end before admission runs, otherwise the empty-table check could
    // pass only because the link was not yet seen.
    ASSERT_TRUE(h.wait_bridges(0));
    h.sender().admit_receivers();
    EXPECT_TRUE(h.sender().active_receivers()->empty());
  }
}

// The receiver vanishes at one step of the pairing; the sender lets go of it, and the next
// receiver is served as if nothing happened.
enum class vanish { before_config, after_config, mid_info, after_info, after_handshake, mid_frame };
// Pairs a readable name with the step at which the receiver disconnects.
struct vanish_case {
  const char* name;
  vanish when;
};
// Lets gtest print a case by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const vanish_case& c) { return os << c.name; }

class VanishTable : public ::testing::TestWithParam<vanish_case> {};

// Each step below relies on the enum's declared order. For example, after_handshake passes the `>=
// after_info` and `>= after_handshake` checks, so it sends the info, echoes the handshake and then
// closes. mid_info sends only the first 64 encoded bytes of the info.
TEST_P(VanishTable, SenderReleasesTheReceiverAndServesTheNext) {
  const vanish when = GetParam().when;
  harness h;
  {
    test_receiver rx(h.pair());
    const auto info = jrt_encoded(RemoteseatInfo{});
    if (when != vanish::before_config) {
      ASSERT_TRUE(rx.read_config());
    }
    if (when == vanish::mid_info) {
      ASSERT_TRUE(rx.send_bytes(info.data(), 64));
    }
    if (when >= vanish::after_info) {
      ASSERT_TRUE(rx.send_info());
    }
    if (when >= vanish::after_handshake) {
      ASSERT_TRUE(rx.echo_handshake());
    }
    if (when == vanish::mid_frame) {
      ASSERT_TRUE(h.wait_live(1));
      h.capture();
      test_receiver::message m;
      ASSERT_TRUE(rx.read_until(JRT_PIXELS_COMPRESSED, m));
      h.capture();  // more is queued than the receiver will ever read
    }
  }  // the receiver closes its socket here
  ASSERT_TRUE(h.wait_bridges(0)) << "bridge_sender must return once its receiver is gone";
  EXPECT_EQ(h.sender().live_receivers(), 0);
  h.capture();  // drops the retired link
  EXPECT_TRUE(h.sender().active_receivers()->empty());

  test_receiver next(h.pair());
  ASSERT_TRUE(next.join());
  ASSERT_TRUE(h.wait_live(1));
  h.capture();
  test_receiver::message m;
  ASSERT_TRUE(next.read_until(JRT_FRAME_END, m));
  // The frame end counts the four stripes of the capture, so the next receiver got a complete
  // frame.
  EXPECT_EQ(m.header.count, 4);
}

// The lambda uses each case's name as the test-name suffix.
INSTANTIATE_TEST_SUITE_P(
    Admission, VanishTable,
    ::testing::Values(vanish_case{"before_config", vanish::before_config},
                      vanish_case{"after_config", vanish::after_config},
                      vanish_case{"mid_info", vanish::mid_info},
                      vanish_case{"after_info", vanish::after_info},
                      vanish_case{"after_handshake", vanish::after_handshake},
                      vanish_case{"mid_frame", vanish::mid_frame}),
    [](const auto& info) { return std::string(info.param.name); });

// The table is filled to SENDER_MAX_RECEIVERS. One more receiver still gets a configuration header
// that a receiver can read, marked full and carrying the current receiver count, and then end of
// stream.
TEST(Admission, ReceiverBeyondTheTableLimitIsRefusedAtOnce) {
  harness h;
  std::vector<std::unique_ptr<jrt_test::auto_receiver>> served;
  for (int i = 0; i < SENDER_MAX_RECEIVERS; ++i) {
    served.push_back(std::make_unique<jrt_test::auto_receiver>(h.pair()));
  }
  for (auto& rx : served) {
    ASSERT_TRUE(rx->wait_for([](const auto& s) { return s.joined; }));
  }
  test_receiver extra(h.pair());
  jrt_cfg_hdr told;
  ASSERT_TRUE(extra.read_config(&told)) << "a refused receiver is told why";
  EXPECT_EQ(told.reserved0, JRT_CFG_SENDER_FULL);
  EXPECT_EQ(told.num_receivers, uint32_t(SENDER_MAX_RECEIVERS));
  EXPECT_EQ(jrt_check(told), jrt_wire_error::ok) << "a header any receiver can read";
  EXPECT_TRUE(extra.sees_end_of_stream()) << "and nothing after it";
  // The refused link leaves no bridge running, so exactly SENDER_MAX_RECEIVERS remain.
  ASSERT_TRUE(h.wait_bridges(SENDER_MAX_RECEIVERS));
  h.sender().admit_receivers();
  EXPECT_EQ(h.sender().active_receivers()->size(), size_t(SENDER_MAX_RECEIVERS));

  served.back()->stop();  // one leaves: its slot serves the next viewer
  ASSERT_TRUE(h.wait_live(SENDER_MAX_RECEIVERS - 1));
  jrt_test::auto_receiver next(h.pair());
  ASSERT_TRUE(next.wait_for([](const auto& s) { return s.joined; }));
  // This capture drops the retired link and admits the new one, so the table is full again and the
  // newcomer gets exactly one frame end.
  h.capture(kWindow);
  EXPECT_TRUE(next.wait_for([](const auto& s) { return s.count(JRT_FRAME_END) == 1; }));
  EXPECT_EQ(h.sender().active_receivers()->size(), size_t(SENDER_MAX_RECEIVERS));
}

}  // namespace
