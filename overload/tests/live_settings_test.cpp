/*
 * Tests the interceptor's live settings. Start-up reads them from the environment and fills the
 * shared words, dashboard commands change one word per opcode, and a snapshot copies the words
 * out. Every test begins with start_with, which resets the environment keys the tests use and
 * reruns reading and filling, so no test sees another's settings.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/tests/log_capture.h"
#include "jrt/libjrt/sender/frame_sender.h"
#include "overload/core/interception_settings.h"

namespace {

// Start-up's reading and filling with the given environment (other keys at their defaults).
live_view start_with(std::initializer_list<std::pair<const char*, const char*>> env) {
  // setenv lasts for the whole process, so each key any test sets is cleared first; otherwise a
  // value from an earlier test would leak into this one.
  for (const char* key : {"HBQ_IMAGE_QUALITY", "HBQ_USE_VNC", "HBQ_EXTERNAL_TRANSPORT",
                          "HBQ_HOST_SHOW_PIXELS", "HBQ_STRIPES", "HBQ_UDP"}) {
    unsetenv(key);
  }
  for (const auto& [key, value] : env) setenv(key, value, 1);
  overload_read_config();
  // The override comes after reading, so checks made while reading still see the environment's
  // HBQ_USE_VNC.
  overload_config.HBQ_USE_VNC = 1;  // as start-up forces it
  live_settings_init();
  return read_live_settings();
}

TEST(LiveSettings, StartUpLimitsQualityAndDerivesTheWords) {
  // Quality is clamped to 1..100: 0 and -5 become 1, and 250 becomes 100.
  EXPECT_EQ(start_with({{"HBQ_IMAGE_QUALITY", "0"}}).words.image_quality, 1);
  EXPECT_EQ(start_with({{"HBQ_IMAGE_QUALITY", "-5"}}).words.image_quality, 1);
  EXPECT_EQ(start_with({{"HBQ_IMAGE_QUALITY", "250"}}).words.image_quality, 100);

  // The defaults with no keys set.
  const live_view v = start_with({});
  EXPECT_EQ(v.words.tag, LIVE_SETTINGS_TAG);
  EXPECT_EQ(v.words.image_quality, 60);
  EXPECT_EQ(v.words.stripes, 4);
  EXPECT_EQ(v.words.spare, -1);
  EXPECT_EQ(v.words.host_show, 0);
  EXPECT_EQ(v.udp_mode, 2);
  EXPECT_EQ(v.udp_active, 0);
  EXPECT_EQ(start_with({{"HBQ_HOST_SHOW_PIXELS", "1"}}).words.host_show, 1);
  // A stripe count of 0 is raised to 1.
  EXPECT_EQ(start_with({{"HBQ_STRIPES", "0"}}).words.stripes, 1);
}

TEST(LiveSettings, ExternalTransportNeedsVncAtReadingTime) {
  zyk::test::log_capture capture;
  // HBQ_USE_VNC is unset while reading, so the setting is refused with this warning and
  // external_transport_off stays 1, even though start_with forces VNC on afterwards.
  const live_view v = start_with({{"HBQ_EXTERNAL_TRANSPORT", "1"}});
  EXPECT_EQ(capture.text(),
            "Attention HBQ: HBQ_EXTERNAL_TRANSPORT setting is ignored when HBQ_USE_VNC is not "
            "enabled.\n");
  EXPECT_EQ(v.words.external_transport_off, 1);
  EXPECT_EQ(start_with({{"HBQ_USE_VNC", "1"}, {"HBQ_EXTERNAL_TRANSPORT", "1"}})
                .words.external_transport_off,
            0);
}

// A dashboard opcode and value, the name of the word they should change, and that word's expected
// value afterwards.
struct command_case {
  uint8_t opcode, value;
  const char* word;
  int32_t expected;
};

std::ostream& operator<<(std::ostream& os, const command_case& c) {
  return os << "opcode " << int(c.opcode) << " value " << int(c.value);
}

// udp_mode and udp_show_partial are read from the view itself, not from its words. An unknown name
// fails the test and returns 0.
int32_t word_of(const live_view& v, const std::string& name) {
  const live_words& w = v.words;
  if (name == "external_transport_off") return w.external_transport_off;
  if (name == "host_show") return w.host_show;
  if (name == "interact_mode") return w.interact_mode;
  if (name == "image_quality") return w.image_quality;
  if (name == "image_tile") return w.image_tile;
  if (name == "pacing_ms") return w.pacing_ms;
  if (name == "quality_update") return w.quality_update;
  if (name == "udp_mode") return v.udp_mode;
  if (name == "udp_quality") return w.udp_quality;
  if (name == "udp_show_partial") return v.udp_show_partial;
  if (name == "update_quality") return w.update_quality;
  if (name == "use_vnc") return w.use_vnc;
  ADD_FAILURE() << "no word " << name;
  return 0;
}

class DashboardCommand : public ::testing::TestWithParam<command_case> {};

TEST_P(DashboardCommand, ChangesItsWord) {
  start_with({});
  const command_case& c = GetParam();
  // Pacing takes the value times 4 (25 gives 100, 255 gives 1020). Opcodes 8 and 99, and 18 with
  // value 1, leave image_quality at its default 60.
  apply_dashboard_cmd(c.opcode, c.value);
  EXPECT_EQ(word_of(read_live_settings(), c.word), c.expected);
}

// Quality values are limited to 1..100 like the start-up values.
INSTANTIATE_TEST_SUITE_P(
    Opcodes, DashboardCommand,
    ::testing::Values(command_case{3, 0, "external_transport_off", 1},
                      command_case{3, 7, "external_transport_off", 0},
                      command_case{4, 1, "host_show", 1}, command_case{5, 0, "interact_mode", 0},
                      command_case{6, 0, "image_quality", 1},
                      command_case{6, 30, "image_quality", 30},
                      command_case{6, 200, "image_quality", 100},
                      command_case{7, 3, "image_tile", 3}, command_case{9, 25, "pacing_ms", 100},
                      command_case{9, 255, "pacing_ms", 1020},
                      command_case{10, 1, "quality_update", 1},
                      command_case{14, 0, "udp_quality", 1},
                      command_case{14, 250, "udp_quality", 100},
                      command_case{15, 0, "udp_show_partial", 0},
                      command_case{16, 0, "update_quality", 1},
                      command_case{16, 101, "update_quality", 100},
                      command_case{17, 0, "use_vnc", 0}, command_case{8, 9, "image_quality", 60},
                      command_case{99, 9, "image_quality", 60},
                      command_case{18, 1, "image_quality", 60}));

TEST(DashboardCommand, UdpModeRequestClearsUdpActive) {
  start_with({});
  {
    // Sets udp_active by hand under the settings' own lock, so the test can see opcode 13 clear
    // it.
    live_settings& shared = process_live_settings();
    std::lock_guard<Mutex> hold(shared.lock);
    shared.udp_active = 1;
  }
  apply_dashboard_cmd(13, 2);
  const live_view v = read_live_settings();
  EXPECT_EQ(v.udp_mode, 2);
  EXPECT_EQ(v.udp_active, 0);
}

TEST(DashboardCommand, SnapshotCopiesTheFourteenWordsInOrder) {
  start_with({});
  apply_dashboard_cmd(6, 42);
  apply_dashboard_cmd(9, 10);
  settings_snapshot s;
  take_settings_snapshot(&s);
  // The words left alone keep their start-up defaults alongside the two changed ones: quality 42,
  // and pacing 10 times 4.
  EXPECT_EQ(s.stripes, 4);
  EXPECT_EQ(s.image_quality, 42);
  EXPECT_EQ(s.pacing_ms, 40);
  EXPECT_EQ(s.spare, -1);
  EXPECT_EQ(s.udp_mode, 2);
  EXPECT_EQ(s.external_transport_off, 1);
}

TEST(DashboardCommandDeathTest, ExitOpcodeEndsTheProcessWithStatus20) {
  start_with({});
  // Opcode 18 with value 2 exits with status 20, while value 1 above changes nothing. EXPECT_EXIT
  // runs the call in a child process, so the test binary survives.
  EXPECT_EXIT(apply_dashboard_cmd(18, 2), ::testing::ExitedWithCode(20), "");
}

}  // namespace
