// The "TrackWindow" client against the test extension (tools/vncext): request bytes, where it looks for the
// extension, which answers count, and when it connects again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "overload/track_window.h"
#include "tools/vncext/ext_server.h"

namespace {

// Formats n bytes starting at index from as two lowercase hex digits each; {0x00, 0x24} gives
// "0024". b holds the two digits and the NUL.
std::string hex(const std::vector<uint8_t>& bytes, size_t from, size_t n) {
  std::string out;
  char b[4];
  for (size_t i = from; i < from + n; ++i) {
    snprintf(b, sizeof b, "%02x", bytes[i]);
    out += b;
  }
  return out;
}

// Layout: byte 0 is the name length 11, then "TrackWindow", then a 4-byte total of n + 13, where
// 13 covers the 8-byte window, 1 flag byte and the 4-byte text length. Then come the window, the
// flag, the length n and the text with its NUL. 0x80000001 has its top bit set, so it widens to
// ffffffff80000001.
TEST(TrackRequest, BytesAreBigEndianWithTheWindowSignExtended) {
  const char text[] = "SingleSignOn1!2:k%7300";
  std::vector<uint8_t> r;
  ASSERT_TRUE(build_track_request(0x80000001u, 1, text, sizeof text, &r));
  ASSERT_EQ(r.size(), 29 + sizeof text);
  EXPECT_EQ(r[0], 11);
  EXPECT_EQ(std::string(r.begin() + 1, r.begin() + 12), "TrackWindow");
  EXPECT_EQ(hex(r, 12, 4), "00000024");  // n + 13 with n = 23
  EXPECT_EQ(hex(r, 16, 8), "ffffffff80000001");
  EXPECT_EQ(r[24], 1);
  EXPECT_EQ(hex(r, 25, 4), "00000017");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[29])), text);
  EXPECT_EQ(r.back(), 0);

  // With the top bit clear, the upper four bytes of the window are zero.
  ASSERT_TRUE(build_track_request(0x12345678u, 1, text, sizeof text, &r));
  EXPECT_EQ(hex(r, 16, 8), "0000000012345678");
}

// 29 header bytes plus 995 text bytes make the 1024-byte maximum. 996 bytes, or a negative length,
// are refused.
TEST(TrackRequest, LongestTextFillsExactly1024Bytes) {
  const std::string text(994, 'x');  // 995 bytes with its NUL
  std::vector<uint8_t> r;
  ASSERT_TRUE(build_track_request(1, 1, text.c_str(), 995, &r));
  EXPECT_EQ(r.size(), 1024u);
  const std::string longer(995, 'x');
  EXPECT_FALSE(build_track_request(1, 1, longer.c_str(), 996, &r));
  EXPECT_EQ(r.size(), 1024u) << "a refused request leaves the output alone";
  EXPECT_FALSE(build_track_request(1, 1, "", -1, &r));
}

// 0xfffffffe sign-extends to -2. Every strict prefix must fail to parse, and so must a request
// whose last byte is not the NUL.
TEST(TrackRequest, TestExtensionParsesWhatTheClientBuilds) {
  const char text[] = "SingleSignOn42!7:key";
  std::vector<uint8_t> r;
  ASSERT_TRUE(build_track_request(0xfffffffeu, 1, text, sizeof text, &r));
  track_request parsed;
  ASSERT_TRUE(parse_track_request(r.data(), r.size(), &parsed));
  EXPECT_EQ(parsed.window, -2);
  EXPECT_EQ(parsed.flag, 1);
  EXPECT_EQ(parsed.text, text);
  for (size_t cut = 0; cut < r.size(); ++cut) {
    EXPECT_FALSE(parse_track_request(r.data(), cut, &parsed)) << "prefix of " << cut;
  }
  r.back() = 'x';  // no terminating NUL
  EXPECT_FALSE(parse_track_request(r.data(), r.size(), &parsed));
}

// The session ID is the number after the host part's ':' and before any '.'. An empty, non-numeric
// or null display gives 0, as does 123456789012, which exceeds a 32-bit unsigned.
TEST(SessionId, IsTheDisplayNumber) {
  const struct {
    const char* display;
    unsigned id;
  } cases[] = {{":0", 0},        {":12.0", 12},  {"host:3", 3},     {"[::1]:7.1", 7},
               {"", 0},          {"abc", 0},     {":x", 0},         {nullptr, 0},
               {"h:99999999", 99999999}, {":123456789012", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(session_id_of_display(c.display), c.id) << (c.display ? c.display : "(null)");
  }
}

// A private runtime directory and display of our own, the client disconnected between tests.
class TrackWindowTest : public ::testing::Test {
 protected:
  // mkdtemp creates the directory with mode 0700. XDG_RUNTIME_DIR points the session and console
  // candidates into it, and the display number 60000 + pid % 30000 (60000..89999) differs between
  // test processes. Disconnecting first stops a connection left by an earlier test from being
  // reused.
  void SetUp() override {
    char dir_template[] = "/tmp/sso_track_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    m_dir = dir_template;
    setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
    // A display number no other test or extension uses.
    m_session = unsigned(60000 + getpid() % 30000);
    setenv("DISPLAY", (":" + std::to_string(m_session) + ".0").c_str(), 1);
    track_window_disconnect();
  }
  // Drops the client's connection before removing the directory; rmdir removes only an empty
  // directory.
  void TearDown() override {
    track_window_disconnect();
    rmdir(m_dir.c_str());
  }
  std::string session_socket() const {
    return m_dir + "/VNC_Quorvex_Ext_Session-" + std::to_string(m_session);
  }
  std::string console_socket() const { return m_dir + "/VNC_Quorvex_Ext_Session-Console"; }

  // sizeof includes the NUL, so the extension receives the terminated text.
  static bool track(uint32_t window) {
    static const char text[] = "SingleSignOn1!2:key%7300";
    return track_window(window, 1, text, sizeof text);
  }

  std::string m_dir;
  unsigned m_session = 0;
};

// The order is the runtime-directory session socket, the session socket under /tmp/hbq-<euid>,
// then the console socket; the fourth path is not checked.
TEST_F(TrackWindowTest, CandidatesPutTheSessionBeforeTheConsole) {
  const std::vector<std::string> paths = track_socket_candidates(m_session);
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0], session_socket());
  EXPECT_EQ(paths[1], "/tmp/hbq-" + std::to_string(geteuid()) + "/VNC_Quorvex_Ext_Session-" +
                          std::to_string(m_session));
  EXPECT_EQ(paths[2], console_socket());
}

// Both requests travel over a single connection, in order. The first window arrives sign-extended
// to a negative 64-bit value.
TEST_F(TrackWindowTest, TrackedWindowsShareOneConnection) {
  std::mutex seen_lock;
  std::vector<track_request> seen;
  ext_server server(answer_mode::track, [&](const track_request& r) {
    std::lock_guard<std::mutex> hold(seen_lock);
    seen.push_back(r);
  });
  ASSERT_TRUE(server.start(session_socket()));
  EXPECT_TRUE(track(0x80000001u));
  EXPECT_TRUE(track(0x00400002u));
  server.stop();
  EXPECT_EQ(server.connections(), 1);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].window, int64_t(0xffffffff80000001ull));
  EXPECT_EQ(seen[1].window, 0x00400002);
  EXPECT_EQ(seen[0].flag, 1);
  EXPECT_EQ(seen[0].text, "SingleSignOn1!2:key%7300");
}

// Both a refusal and a two-byte answer count as failure, yet neither drops the connection: two
// requests arrive over one connection. The disconnect lets the next mode's server be reached
// fresh.
TEST_F(TrackWindowTest, OnlyOneNonZeroByteIsSuccessAndAWrongAnswerKeepsTheConnection) {
  for (answer_mode mode : {answer_mode::refuse, answer_mode::two_bytes}) {
    ext_server server(mode);
    ASSERT_TRUE(server.start(session_socket()));
    EXPECT_FALSE(track(7));
    EXPECT_FALSE(track(8));
    server.stop();
    EXPECT_EQ(server.requests(), 2);
    EXPECT_EQ(server.connections(), 1);
    track_window_disconnect();
  }
}

// A silent or hung-up exchange fails and drops the connection, so the second track connects again,
// giving 2 connections per mode.
TEST_F(TrackWindowTest, BrokenExchangesConnectAgain) {
  for (answer_mode mode : {answer_mode::silent, answer_mode::hang_up}) {
    ext_server server(mode);
    ASSERT_TRUE(server.start(session_socket()));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(track(7));
    // The answer is awaited about 2 s, never for ever (the bound leaves a loaded machine room).
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30))
        << "the answer is awaited about 2 s";
    EXPECT_FALSE(track(8));
    server.stop();
    EXPECT_EQ(server.connections(), 2);
  }
}

// With no session socket the console serves. Once the session socket appears, the open console
// connection is still used, so the session server receives nothing.
TEST_F(TrackWindowTest, ConsoleSocketServesWhenTheSessionHasNone) {
  ext_server console;
  ASSERT_TRUE(console.start(console_socket()));
  EXPECT_TRUE(track(1));
  ext_server session;
  ASSERT_TRUE(session.start(session_socket()));
  EXPECT_TRUE(track(2)) << "the open connection keeps serving";
  session.stop();
  console.stop();
  EXPECT_EQ(console.requests(), 2);
  EXPECT_EQ(session.requests(), 0);
}

// A failed lookup is not remembered: the next call searches again and finds the new server.
TEST_F(TrackWindowTest, MissingExtensionIsTriedAgainLater) {
  EXPECT_FALSE(track(1));
  ext_server server;
  ASSERT_TRUE(server.start(session_socket()));
  EXPECT_TRUE(track(1));
  server.stop();
}

// While the directory is 0755, group and others can reach it and no request is sent. Back at 0700
// the track succeeds, so the server counts exactly one request.
TEST_F(TrackWindowTest, DirectoryOthersCouldWriteIsNotUsed) {
  ext_server server;
  ASSERT_TRUE(server.start(session_socket()));
  ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
  EXPECT_FALSE(track(1));
  ASSERT_EQ(chmod(m_dir.c_str(), 0700), 0);
  EXPECT_TRUE(track(1));
  server.stop();
  EXPECT_EQ(server.requests(), 1);
}

}  // namespace
