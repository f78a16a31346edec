#include "jrt/libjrt/jrt_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/tests/log_capture.h"
#include "common/zyk_common.h"

namespace {

const char* const kKeys[] = {
    "DBG_FUNCTION", "DBG_FUNCTION_DATA", "DBG_CONTROL", "DBG_ENV", "DBG_ERR", "DBG_SETUP",
    "DBG_INFO", "DBG_NET", "DBG_XFER", "DISPLAY", "HBQ_USE_VNC", "USE_IB", "IB_MAX_WRITE",
    "HBQ_DUAL_COORDINATORS", "HBQ_CONFERENCE_ID", "HBQ_CONFERENCE_KEY", "HBQ_USE_RLE",
    "HBQ_DISABLE_BLOCK", "HBQ_DISABLE_SKIP", "HBQ_SKIP_FRACTION", "HBQ_SKIP_INTERCEPT",
    "HBQ_SKIP_THRESHOLD", "HBQ_BLOCK_THRESHOLD", "HBQ_VERBOSE", "HBQ_BLOCK_VERBOSE",
    "HBQ_SKIP_VERBOSE", "HBQ_DECOMPRESS_IN_RECEIVE_THREAD", "HBQ_LISTEN_ANY", "HBQ_LISTEN",
    "HBQ_VIEWER_TITLE", "HBQ_VIEWER_WINDOWID", "HBQ_RECEIVER_0", "HBQ_RECEIVER_1",
    "HBQ_RECEIVER_2", "HBQ_RECEIVER_3", "HBQ_RECEIVER_4", "HBQ_RECEIVER_5", "HBQ_RECEIVER_6",
    "HBQ_RECEIVER_7"};

// Each test starts from an environment without any transport setting (the reader stores its
// defaults in the environment, so a previous test's defaults would otherwise stay).
class JrtConfig : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : kKeys) unsetenv(k);
  }
  std::string read_capturing_stderr() {
    zyk::test::log_capture capture;
    jrt_read_config();
    return capture.text();
  }
};

TEST_F(JrtConfig, DefaultsAreReadAndStoredInTheEnvironment) {
  EXPECT_EQ(read_capturing_stderr(), "");
  const auto held = jrt_config_now();
  const jrt_config_block& c = *held;
  EXPECT_STREQ(c.DISPLAY, ":0.0");
  EXPECT_STREQ(c.HBQ_CONFERENCE_ID, "conf123");
  EXPECT_STREQ(c.HBQ_CONFERENCE_KEY, "");
  EXPECT_EQ(c.IB_MAX_WRITE, 2147483647);
  EXPECT_EQ(c.HBQ_SKIP_FRACTION, 1.0);
  EXPECT_EQ(c.HBQ_SKIP_INTERCEPT, 0.0);
  EXPECT_EQ(c.HBQ_SKIP_THRESHOLD, 4);
  EXPECT_EQ(c.HBQ_BLOCK_THRESHOLD, 30);
  EXPECT_STREQ(c.HBQ_LISTEN, "127.0.0.1");
  EXPECT_STREQ(c.HBQ_VIEWER_TITLE, "");
  EXPECT_EQ(c.HBQ_USE_RLE, 0);
  EXPECT_EQ(c.num_receivers, 0);
  EXPECT_EQ(c.receivers[0], nullptr);
  // Other modules of the process see the defaults.
  EXPECT_STREQ(getenv("HBQ_USE_RLE"), "0");
  EXPECT_STREQ(getenv("IB_MAX_WRITE"), "2147483647");
  EXPECT_STREQ(getenv("DBG_XFER"), "0");
}

TEST_F(JrtConfig, UserValuesWin) {
  setenv("HBQ_USE_RLE", "1", 1);
  setenv("DBG_NET", "1", 1);
  setenv("HBQ_CONFERENCE_KEY", "s3cret", 1);
  setenv("HBQ_VIEWER_WINDOWID", "0x1F", 1);
  setenv("HBQ_LISTEN", "", 1);  // accepted; it has no effect
  read_capturing_stderr();
  EXPECT_EQ(jrt_config_now()->HBQ_USE_RLE, 1);
  EXPECT_EQ(jrt_config_now()->DBG_NET, 1);
  EXPECT_EQ(jrt_config_now()->DBG_XFER, 0);
  EXPECT_STREQ(jrt_config_now()->HBQ_CONFERENCE_KEY, "s3cret");
  EXPECT_EQ(jrt_config_now()->HBQ_VIEWER_WINDOWID, 31);
  EXPECT_STREQ(jrt_config_now()->HBQ_LISTEN, "");
}

TEST_F(JrtConfig, AttentionLineOnlyForTheDefaultChunkSize) {
  setenv("USE_IB", "1", 1);
  EXPECT_EQ(read_capturing_stderr(), "HBQ/JRT: Attention: IB_MAX_WRITE defaults to 2147483647\n");
  setenv("IB_MAX_WRITE", "65536", 1);
  EXPECT_EQ(read_capturing_stderr(), "");
  EXPECT_EQ(jrt_config_now()->IB_MAX_WRITE, 65536);
}

TEST_F(JrtConfig, ThresholdsTruncateTowardZero) {
  for (auto [text, want] : {std::pair{"7.9", 7}, {"-2.5", -2}, {"4.9", 4}, {"30", 30}}) {
    setenv("HBQ_SKIP_THRESHOLD", text, 1);
    setenv("HBQ_BLOCK_THRESHOLD", text, 1);
    read_capturing_stderr();
    EXPECT_EQ(jrt_config_now()->HBQ_SKIP_THRESHOLD, want) << text;
    EXPECT_EQ(jrt_config_now()->HBQ_BLOCK_THRESHOLD, want) << text;
  }
}

TEST_F(JrtConfig, ReceiversStopAtTheFirstUnlessVnc) {
  setenv("HBQ_RECEIVER_1", "hostA", 1);
  setenv("HBQ_RECEIVER_3", "hostB", 1);
  read_capturing_stderr();
  ASSERT_EQ(jrt_config_now()->num_receivers, 1);
  EXPECT_STREQ(jrt_config_now()->receivers[0], "hostA");
  EXPECT_EQ(jrt_config_now()->receivers[1], nullptr);

  setenv("HBQ_USE_VNC", "1", 1);
  read_capturing_stderr();
  ASSERT_EQ(jrt_config_now()->num_receivers, 2);
  EXPECT_STREQ(jrt_config_now()->receivers[0], "hostA");
  EXPECT_STREQ(jrt_config_now()->receivers[1], "hostB");

  // A repeated reading keeps the copies other sessions may be reading.
  const char* first = jrt_config_now()->receivers[0];
  read_capturing_stderr();
  EXPECT_EQ(jrt_config_now()->receivers[0], first);
}

TEST_F(JrtConfig, RepeatedReadingsNeverDisturbReaders) {
  setenv("HBQ_CONFERENCE_ID", "room42", 1);
  read_capturing_stderr();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      if (std::string(jrt_config_now()->HBQ_CONFERENCE_ID) != "room42" ||
          jrt_config_now()->HBQ_SKIP_FRACTION != 1.0 || jrt_config_now()->IB_MAX_WRITE != 2147483647)
        bad.fetch_add(1);
    }
  });
  for (int i = 0; i < 50; ++i) jrt_read_config();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

// A live reading that changes text fields while another thread reads: the reader's block is
// always one whole reading (never a field cut between two), and it sees the readings change.
TEST_F(JrtConfig, ReadersTakeWholeBlocksWhileReadingsChangeThem) {
  const std::string a(79, 'a'), b(79, 'b');  // longest texts: the most a torn copy could cut
  constexpr int kChangesSeen = 50;
  std::atomic<int> changes{0};
  std::atomic<int> torn{0};
  std::atomic<bool> stop{false};
  setenv("HBQ_CONFERENCE_ID", a.c_str(), 1);
  setenv("HBQ_VIEWER_TITLE", "A", 1);
  jrt_read_config();
  std::thread reader([&] {
    char last = 'a';
    while (!stop.load()) {
      const auto c = jrt_config_now();
      const std::string id = c->HBQ_CONFERENCE_ID;
      const char which = id.empty() ? '?' : id[0];
      const bool whole = (id == a && std::string(c->HBQ_VIEWER_TITLE) == "A") ||
                         (id == b && std::string(c->HBQ_VIEWER_TITLE) == "B");
      if (!whole) torn.fetch_add(1);
      if (whole && which != last) {
        last = which;
        changes.fetch_add(1);
      }
    }
  });
  // Updates go on until the reader has seen enough of them (bounded, for a stuck reader).
  for (int i = 0; changes.load() < kChangesSeen && i < 1000000; ++i) {
    const bool to_b = i % 2 == 0;
    setenv("HBQ_CONFERENCE_ID", to_b ? b.c_str() : a.c_str(), 1);
    setenv("HBQ_VIEWER_TITLE", to_b ? "B" : "A", 1);
    jrt_read_config();
  }
  stop = true;
  reader.join();
  EXPECT_GE(changes.load(), kChangesSeen);
  EXPECT_EQ(torn.load(), 0);
}

// A key that cannot be used as given is never the empty key: the block says it is unusable, its
// field holds nothing, and one error names the setting, never the value.
TEST_F(JrtConfig, KeyTooLongIsUnusableNeverEmpty) {
  const std::string fits = "s3cr3t" + std::string(73, 'k');  // 79 characters
  setenv("HBQ_CONFERENCE_KEY", fits.c_str(), 1);
  EXPECT_EQ(read_capturing_stderr(), "");
  EXPECT_EQ(jrt_config_now()->key_unusable, 0);
  EXPECT_EQ(std::string(jrt_config_now()->HBQ_CONFERENCE_KEY), fits);

  setenv("HBQ_CONFERENCE_KEY", (fits + "k").c_str(), 1);
  const std::string err = read_capturing_stderr() + read_capturing_stderr();
  EXPECT_EQ(jrt_config_now()->key_unusable, 1);
  EXPECT_STREQ(jrt_config_now()->HBQ_CONFERENCE_KEY, "");
  EXPECT_NE(err.find("HBQ_CONFERENCE_KEY is 80 characters long"), std::string::npos) << err;
  EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
  EXPECT_EQ(err.find("keeps its default"), std::string::npos) << err;
}

struct Bad_value {
  const char* key;
  const char* value;
  const char* message;  // printed for the value, before the note on its default
  const char* fallback;
  double (*read)();     // the field the key fills
};

const Bad_value kBadValues[] = {
    {"IB_MAX_WRITE", "0", "0 is out of range", "2147483647",
     [] { return double(jrt_config_now()->IB_MAX_WRITE); }},
    {"IB_MAX_WRITE", "-4096", "-4096 is out of range", "2147483647",
     [] { return double(jrt_config_now()->IB_MAX_WRITE); }},
    {"IB_MAX_WRITE", "64k", "IB_MAX_WRITE \"64k\" is not a number", "2147483647",
     [] { return double(jrt_config_now()->IB_MAX_WRITE); }},
    {"HBQ_SKIP_THRESHOLD", "1e12", "HBQ_SKIP_THRESHOLD is out of range", "4",
     [] { return double(jrt_config_now()->HBQ_SKIP_THRESHOLD); }},
    {"HBQ_SKIP_THRESHOLD", "abc", "\"abc\" is not a valid double", "4",
     [] { return double(jrt_config_now()->HBQ_SKIP_THRESHOLD); }},
    {"HBQ_SKIP_FRACTION", "fast", "\"fast\" is not a valid double", "1.0",
     [] { return jrt_config_now()->HBQ_SKIP_FRACTION; }},
};

// In a library (the viewer's plug-in, the interceptor) a value that cannot be read warns once,
// naming the key's default, and the default is used: two readings, one line.
TEST_F(JrtConfig, BadValuesWarnOnceAndKeepTheirDefaults) {
  testing::GTEST_FLAG(death_test_style) = "threadsafe";
  for (const Bad_value& b : kBadValues) {
    SetUp();
    setenv(b.key, b.value, 1);
    EXPECT_EXIT(
        {
          jrt_read_config();
          jrt_read_config();
          std::exit(b.read() == std::strtod(b.fallback, nullptr) ? 0 : 2);
        },
        testing::ExitedWithCode(0),
        std::string("^WARNING: [^\n]*: ") + b.message + "; " + b.key + " keeps its default \"" +
            b.fallback + "\"\n$")
        << b.key << "=" << b.value;
  }
}

// Our own programs keep the fatal form.
TEST_F(JrtConfig, BadValuesEndOurOwnPrograms) {
  testing::GTEST_FLAG(death_test_style) = "threadsafe";
  for (const Bad_value& b : kBadValues) {
    SetUp();
    setenv(b.key, b.value, 1);
    EXPECT_EXIT(
        {
          zyk_env_fatal_errors(1);
          jrt_read_config();
        },
        testing::ExitedWithCode(1), std::string("^ERROR: [^\n]*: ") + b.message)
        << b.key << "=" << b.value;
  }
}

TEST_F(JrtConfig, InitAllocatesOneSlotOnce) {
  jrt_init();
  const uint32_t slot = jrt_slot_index();
  EXPECT_NE(slot, 0u);
  jrt_init();
  EXPECT_EQ(jrt_slot_index(), slot);

  int value = 0;
  EXPECT_EQ(jrt_slot_get(), nullptr);
  jrt_slot_set(&value);
  EXPECT_EQ(jrt_slot_get(), &value);
  std::thread([] { EXPECT_EQ(jrt_slot_get(), nullptr) << "the value is per thread"; }).join();
}

}  // namespace
