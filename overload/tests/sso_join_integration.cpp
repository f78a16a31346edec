// The single-sign-on text of a real start-up leads a viewer, reading it as viewers do, through the
// mini coordinator's key check to a paired socket.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "common/tests/log_capture.h"
#include "jrt/libjrt/jrt_config.h"
#include "overload/sso.h"
#include "protocol/viewer/joinwire.h"
#include "receiver/sso_text.h"

namespace {

// Counts calls of count_pairing. It is atomic because joinwire calls it on the std::async thread
// while the test thread reads it after the wait.
std::atomic<int> g_paired{0};

// Pairing callback handed to joinwire. It ignores both arguments and returns 0, and each call adds
// one to g_paired, so the test can check that the join paired exactly once.
int count_pairing(void*, int) {
  g_paired.fetch_add(1);
  return 0;
}

TEST(SingleSignOnJoin, TextOfTheStartUpJoinsItsMiniCoordinator) {
  // Without these three settings the start-up takes neither a supplied ID nor a key from the
  // environment, which is why the key checked below must have the generated length.
  unsetenv("HBQ_USE_SUPPLIED_CONFERENCE_ID");
  unsetenv("HBQ_CONFERENCE_KEY");
  unsetenv("HBQ_CONFERENCE_ID");

  // The port must lie in 7300..7400. A result outside it, such as 0, ends the test with the
  // message that no port was free.
  const int port = setup_single_sign_on();
  ASSERT_GE(port, 7300) << "no mini coordinator port free";
  ASSERT_LE(port, 7400);
  EXPECT_EQ(mini_coordinator_port(), port);
  // The expected text joins "SingleSignOn", the ID, ':', the key, '%' and the port. ID "5!1", key
  // "k" and port 7300 would give "SingleSignOn5!1:k%7300".
  const std::string text = single_sign_on_text();
  EXPECT_EQ(text, std::string("SingleSignOn") + jrt_config_now()->HBQ_CONFERENCE_ID + ":" +
                      jrt_config_now()->HBQ_CONFERENCE_KEY + "%" + std::to_string(port));
  EXPECT_EQ(strlen(jrt_config_now()->HBQ_CONFERENCE_KEY), kGeneratedKeyLength);

  // A second call returns the same port and the same text, so the mini coordinator is not started
  // twice in one process.
  EXPECT_EQ(setup_single_sign_on(), port) << "set up once per process";
  EXPECT_EQ(single_sign_on_text(), text);

  // The length passed includes the terminating NUL; the table test below passes strlen without it,
  // so both forms are read. The nickname is the whole server address, and host is its part before
  // the colon.
  const sso_fields t = parse_sso_text("127.0.0.1:5901", text.data(), text.size() + 1);
  EXPECT_TRUE(t.single_sign_on);
  EXPECT_STREQ(t.host, "127.0.0.1");
  EXPECT_STREQ(t.nickname, "127.0.0.1:5901");
  EXPECT_STREQ(t.conferenceID, jrt_config_now()->HBQ_CONFERENCE_ID);
  EXPECT_STREQ(t.conferenceKey, jrt_config_now()->HBQ_CONFERENCE_KEY);
  EXPECT_EQ(t.mini_port, port);

  // The join runs on its own thread, as a viewer would, against the mini coordinator;
  // count_pairing is called once its key check pairs the socket.
  auto joined = std::async(std::launch::async, [&t] {
    return joinwire(t.host, t.nickname, t.conferenceID, t.conferenceKey, t.mini_port,
                    count_pairing, nullptr);
  });
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(g_paired.load(), 1);
}

// The ID ends at the first ':', and the key runs to a '%', so "a:b" is one key. An empty port
// after '%' gives 0, and 99999 is not taken as a port, so it gives 0 while the key "k" is kept. No
// ':' at all gives an empty key.
TEST(SingleSignOnJoin, ViewerReadsTheTextAsThePluginDoes) {
  const struct {
    const char* payload;
    const char* id;
    const char* key;
    int port;
  } cases[] = {{"SingleSignOn77!5:k%7301", "77!5", "k", 7301},
               {"SingleSignOn77!5", "77!5", "", 0},
               {"SingleSignOn77!5:a:b", "77!5", "a:b", 0},
               {"SingleSignOn77!5:%", "77!5", "", 0},
               {"SingleSignOn77!5:k%99999", "77!5", "k", 0}};
  for (const auto& c : cases) {
    const sso_fields t = parse_sso_text("host", c.payload, strlen(c.payload));
    EXPECT_STREQ(t.conferenceID, c.id) << c.payload;
    EXPECT_STREQ(t.conferenceKey, c.key) << c.payload;
    EXPECT_EQ(t.mini_port, c.port) << c.payload;
  }
  // A payload that is not single sign-on ("VNCAuth", 7 bytes) takes the key from
  // HBQ_CONFERENCE_KEY and the ID conf123 from the configuration, with no port. The variable is
  // unset again so later tests do not see it.
  setenv("HBQ_CONFERENCE_KEY", "fromenv", 1);
  const sso_fields other = parse_sso_text("h:1", "VNCAuth", 7);
  EXPECT_FALSE(other.single_sign_on);
  EXPECT_STREQ(other.conferenceID, "conf123");
  EXPECT_STREQ(other.conferenceKey, "fromenv");
  EXPECT_EQ(other.mini_port, 0);
  unsetenv("HBQ_CONFERENCE_KEY");
}

// A key that cannot be used as given is never joined with, neither cut nor as no key: the
// setting too long, or a text's key longer than a viewer's field.
TEST(SingleSignOnJoin, ViewerNeverJoinsWithAKeyItCannotUse) {
  // 80 characters, one more than the setting allows; the "s3cr3t" prefix is what the captured log
  // is searched for.
  const std::string long_key = "s3cr3t" + std::string(74, 'k');  // 80 characters
  setenv("HBQ_CONFERENCE_KEY", long_key.c_str(), 1);
  zyk::test::log_capture capture;
  const sso_fields from_setting = parse_sso_text("h:1", "VNCAuth", 7);
  const std::string err = capture.text();
  EXPECT_TRUE(from_setting.key_unusable);
  EXPECT_STREQ(from_setting.conferenceKey, "");
  EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
  unsetenv("HBQ_CONFERENCE_KEY");

  // kField is the size of the viewer's key array. A key of kField characters leaves no room for
  // the NUL and is refused, not cut, while kField - 1 characters still fit.
  constexpr size_t kField = sizeof(sso_fields::conferenceKey);
  const std::string text = "SingleSignOn77!5:" + std::string(kField, 'k');
  const sso_fields from_text = parse_sso_text("host", text.c_str(), text.size());
  EXPECT_TRUE(from_text.key_unusable);
  EXPECT_STREQ(from_text.conferenceKey, "");

  const std::string fits = "SingleSignOn77!5:" + std::string(kField - 1, 'k');
  EXPECT_FALSE(parse_sso_text("host", fits.c_str(), fits.size()).key_unusable);
}

}  // namespace
