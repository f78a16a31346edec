// The single-sign-on text and how it settles the conference ID and key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "common/tests/log_capture.h"
#include "jrt/libjrt/jrt_config.h"
#include "overload/sso.h"

namespace {

// Holds the text the stub starters were given, which lacks the "%port" suffix, or a marker that
// shows no starter ran.
std::string g_started_with;  // the text the mini coordinator was started with

// Stub starter reporting a mini coordinator on port 7300, which build_single_sign_on appends to
// the text after '%'.
int start_on_7300(const char* text) {
  g_started_with = text;
  return 7300;
}

// Stub starter reporting no port (0), so the text ends without a '%' part.
int start_nothing(const char* text) {
  g_started_with = text;
  return 0;
}

// Starts from a zeroed block; snprintf cuts each value to its field and always ends it with a NUL.
jrt_config_block config_with(const char* id, const char* key) {
  jrt_config_block c{};
  snprintf(c.HBQ_CONFERENCE_ID, sizeof c.HBQ_CONFERENCE_ID, "%s", id);
  snprintf(c.HBQ_CONFERENCE_KEY, sizeof c.HBQ_CONFERENCE_KEY, "%s", key);
  return c;
}

// A generated ID is the process ID, '!', and a signed number. The configured key is kept even with
// a ':' in it, because a reader ends the ID at the first ':'.
TEST(SingleSignOnText, GeneratedIdKeepsTheConfiguredKeyAndEndsWithThePort) {
  jrt_config_block c = config_with("conf123", "s3cr:et");
  char text[kAuthstringSize];
  EXPECT_EQ(build_single_sign_on(false, c, start_on_7300, text), 7300);
  const std::string id = c.HBQ_CONFERENCE_ID;
  EXPECT_TRUE(std::regex_match(id, std::regex(std::to_string(getpid()) + "!-?[0-9]+"))) << id;
  EXPECT_STREQ(c.HBQ_CONFERENCE_KEY, "s3cr:et");
  EXPECT_EQ(g_started_with, "SingleSignOn" + id + ":s3cr:et");
  EXPECT_EQ(std::string(text), "SingleSignOn" + id + ":s3cr:et%7300");
}

// The first argument true marks the ID as supplied, so it is left as configured. A starter
// returning 0 makes the function return 0 and leaves "%port" off.
TEST(SingleSignOnText, NoPortWithoutAMiniCoordinator) {
  jrt_config_block c = config_with("team", "k");
  char text[kAuthstringSize];
  EXPECT_EQ(build_single_sign_on(true, c, start_nothing, text), 0);
  EXPECT_STREQ(text, "SingleSignOnteam:k");
  EXPECT_STREQ(c.HBQ_CONFERENCE_ID, "team") << "a supplied ID is used as it is";
}

// Two builds from the same empty key give two different 32-hex-digit keys, each written only into
// its config block, never into the environment. The text reflects the later build.
TEST(SingleSignOnText, UnsetKeyWithGeneratedIdBecomesARandomKeyOutsideTheEnvironment) {
  unsetenv("HBQ_CONFERENCE_KEY");
  char text[kAuthstringSize];
  jrt_config_block first = config_with("x", "");
  jrt_config_block second = config_with("x", "");
  build_single_sign_on(false, first, start_on_7300, text);
  build_single_sign_on(false, second, start_on_7300, text);
  const std::string key = first.HBQ_CONFERENCE_KEY;
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}"))) << key;
  EXPECT_NE(key, second.HBQ_CONFERENCE_KEY);
  EXPECT_EQ(std::string(text),
            "SingleSignOn" + std::string(second.HBQ_CONFERENCE_ID) + ":" +
                second.HBQ_CONFERENCE_KEY + "%7300");
  EXPECT_EQ(getenv("HBQ_CONFERENCE_KEY"), nullptr);
}

// With a supplied ID an empty key is not replaced. The warning appears exactly once, and the text
// keeps nothing between ':' and '%'.
TEST(SingleSignOnText, SuppliedIdWithEmptyKeyWarnsOnce) {
  jrt_config_block c = config_with("team", "");
  char text[kAuthstringSize];
  zyk::test::log_capture capture;
  build_single_sign_on(true, c, start_on_7300, text);
  EXPECT_EQ(capture.text(),
            "HBQ: warning: empty conference key, any viewer that knows the conference ID can "
            "watch\n");
  EXPECT_STREQ(text, "SingleSignOnteam:%7300");
  EXPECT_STREQ(c.HBQ_CONFERENCE_KEY, "");
}

// Single sign-on cannot carry these: it is off (no text, no mini coordinator, the ID and key as
// configured for the coordinator), the application goes on. The message names the setting and
// never shows the key's value; a key that cannot be used at all is never replaced.
TEST(SingleSignOnText, SettingsThatCannotTravelTurnSingleSignOnOff) {
  // Each case expects -1, an emptied text, no starter call and a byte-identical config. The ID may
  // hold neither ':' nor '%', and the key may not hold '%' (a ':' is allowed there). An unusable
  // key prints nothing in this function.
  const std::string off = "HBQ: single sign-on is off; the sender joins the coordinator\n";
  const struct {
    bool supplied;
    const char* id;
    const char* key;
    bool key_unusable;
    std::string printed;
  } cases[] = {
      {true, "a:b", "k", false,
       "HBQ: HBQ_CONFERENCE_ID must not contain ':' or '%': single sign-on could not tell where "
       "it ends\n" + off},
      {true, "a%b", "k", false,
       "HBQ: HBQ_CONFERENCE_ID must not contain ':' or '%': single sign-on could not tell where "
       "it ends\n" + off},
      {true, "ab", "topsecret%1", false,
       "HBQ: HBQ_CONFERENCE_KEY must not contain '%': single sign-on could not tell where it "
       "ends\n" + off},
      {false, "ab", "topsecret%1", false,
       "HBQ: HBQ_CONFERENCE_KEY must not contain '%': single sign-on could not tell where it "
       "ends\n" + off},
      // The sender names the key itself; no generated key and no empty one stands in for it.
      {false, "ab", "", true, ""},
      {true, "ab", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + (c.key_unusable ? "unusable key" : c.key));
    jrt_config_block config = config_with(c.id, c.key);
    config.key_unusable = c.key_unusable ? 1 : 0;
    // Copy taken before the call so memcmp can prove that no field, the key included, was changed.
    const jrt_config_block before = config;
    // Filled with "stale" so that an empty result proves the refusal cleared the buffer.
    char text[kAuthstringSize] = "stale";
    g_started_with = "not started";
    zyk::test::log_capture capture;
    EXPECT_EQ(build_single_sign_on(c.supplied, config, start_on_7300, text), -1);
    EXPECT_EQ(capture.text(), c.printed);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(g_started_with, "not started") << "no mini coordinator";
    EXPECT_EQ(memcmp(&config, &before, sizeof config), 0) << "the configuration is unchanged";
  }
}

}  // namespace
