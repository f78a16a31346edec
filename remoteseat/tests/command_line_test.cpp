// remoteseat's command line: the argument table, cutting, the key's sources, and the key
// argument wiped from the process's argument list.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "jrt/libjrt/jrt_config.h"
#include "remoteseat/command_line.h"

using namespace remoteseat;

namespace {

// Builds a writable argv like the one a process gets, with the program name first, so
// parse_command_line can wipe arguments in place.
struct argv_copy {
  explicit argv_copy(std::vector<std::string> args) : text(std::move(args)) {
    text.insert(text.begin(), "remoteseat");
    // The pointers point into the strings of text, which is never resized afterwards, so they stay
    // valid.
    for (auto& s : text) ptrs.push_back(s.data());
    // A null entry ends the list as it does in a real argv, and argc() leaves it out.
    ptrs.push_back(nullptr);
  }
  int argc() const { return int(ptrs.size()) - 1; }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> text;
  std::vector<char*> ptrs;
};

// "" leaves the key as unset does (the settings' empty marker); kSetEmpty sets it to "".
constexpr const char* kSetEmpty = "(set and empty)";
void set_key(const char* key) {
  // Compares pointers, not texts: only the kSetEmpty constant itself sets the variable to "", and
  // setenv's last argument 1 replaces any earlier value.
  setenv("HBQ_CONFERENCE_KEY", key == kSetEmpty ? "" : key[0] ? key : "<null>", 1);
  // Read again so that the next parse sees the value just set.
  jrt_read_config();
}

// Fewer than four arguments take the defaults for the rest, the nickname falling back to the host;
// five arguments make all of them defaults.
TEST(CommandLine, ArgumentTable) {
  set_key("");
  struct {
    std::vector<std::string> args;
    join_args want;
  } cases[] = {
      {{}, {"localhost", "conf123", "", "localhost"}},
      {{"hostA"}, {"hostA", "conf123", "", "hostA"}},
      {{"hostA", "c1"}, {"hostA", "c1", "", "hostA"}},
      {{"hostA", "c1", "k1"}, {"hostA", "c1", "k1", "hostA"}},
      {{"hostA", "c1", "k1", "nick"}, {"hostA", "c1", "k1", "nick"}},
      {{"hostA", "c1", "k1", "nick", "more"}, {"localhost", "conf123", "", "localhost"}},
  };
  for (auto& c : cases) {
    // Each case is named in a failure by its argument count.
    SCOPED_TRACE(c.args.size());
    argv_copy a(c.args);
    const join_args got = parse_command_line(a.argc(), a.argv());
    EXPECT_EQ(got.host, c.want.host);
    EXPECT_EQ(got.conference_id, c.want.conference_id);
    EXPECT_EQ(got.key, c.want.key);
    EXPECT_EQ(got.nickname, c.want.nickname);
  }
}

// Host, conference and key, each 200 characters, each come back cut to 127.
TEST(CommandLine, TextsAreCutTo127Characters) {
  set_key("");
  const std::string long_text(200, 'h');
  argv_copy a({long_text, long_text, long_text});
  const join_args got = parse_command_line(a.argc(), a.argv());
  EXPECT_EQ(got.host, long_text.substr(0, 127));
  EXPECT_EQ(got.conference_id, long_text.substr(0, 127));
  EXPECT_EQ(got.key, long_text.substr(0, 127));
}

TEST(CommandLine, SettingKeyIsPreferredOverTheArgument) {
  // The setting's key wins over a key argument and is also used when no key argument is given.
  set_key("from-env");
  argv_copy a({"h", "c", "from-arg"});
  EXPECT_EQ(parse_command_line(a.argc(), a.argv()).key, "from-env");
  argv_copy none({"h"});
  EXPECT_EQ(parse_command_line(none.argc(), none.argv()).key, "from-env");
  // Cleared so that later tests start with no key set.
  set_key("");
}

TEST(CommandLine, KeyArgumentIsWipedFromTheArgumentList) {
  set_key("");
  // Three, four and five arguments each put a key at argv[3]; with five, the key is wiped although
  // no argument is used.
  for (size_t n : {3u, 4u, 5u}) {
    SCOPED_TRACE(n);
    std::vector<std::string> args = {"h", "c", "s3cret-key", "nick", "extra"};
    args.resize(n);
    argv_copy a(args);
    // Only the side effect matters: argv[3] is zeroed over the key's length, as compared below.
    parse_command_line(a.argc(), a.argv());
    EXPECT_EQ(std::string(a.argv()[3], strlen("s3cret-key")),
              std::string(strlen("s3cret-key"), '\0'));
  }
}

// The real argument list of a process, as other users read it in /proc.
TEST(CommandLine, KeyIsGoneFromProcCmdline) {
  // The child runs this same test program again, in the helper mode of main below.
  const std::string self = "/proc/self/exe";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child re-runs this test program's helper mode: parse, then report its cmdline.
    close(fds[0]);
    // The helper's stdout goes into the pipe.
    dup2(fds[1], 1);
    // With argv[1] as the helper flag, "s3cret-key" sits at argv[3], the key's place in
    // remoteseat's argument list.
    execl(self.c_str(), self.c_str(), "--cmdline-helper", "c", "s3cret-key", "nick",
          static_cast<char*>(nullptr));
    // Reached only when execl fails.
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  // Reads until the child's end of the pipe closes, which happens when the child exits.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // Finding "nick" shows that the cmdline was really read, so the missing key below means
  // something.
  EXPECT_NE(out.find("nick"), std::string::npos) << "the helper read its cmdline";
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
}

// What a user who leaves something to the defaults is told: the coordinator, conference and
// nickname used and where the key comes from, never the key itself.
TEST(CommandLine, DefaultsLineNamesWhatTheJoinUses) {
  // The setting is set anew for each case by set_key.
  struct {
    const char* setting;  // HBQ_CONFERENCE_KEY
    std::vector<std::string> args;
    std::string want;  // empty: no line
  } cases[] = {
      {"", {}, "remoteseat: coordinator localhost, conference conf123, nickname localhost, key "
               "none (HBQ_CONFERENCE_KEY is not set)\n"},
      {"env-s3cret", {"hostA"}, "remoteseat: coordinator hostA, conference conf123, nickname hostA, "
                                "key from HBQ_CONFERENCE_KEY\n"},
      {"", {"hostA", "c1", "arg-s3cret"}, "remoteseat: coordinator hostA, conference c1, nickname "
                                          "hostA, key given\n"},
      {kSetEmpty, {"hostA"}, "remoteseat: coordinator hostA, conference conf123, nickname "
                             "hostA, key none (HBQ_CONFERENCE_KEY is set and empty)\n"},
      {kSetEmpty, {"hostA", "c1", "arg-s3cret"}, "remoteseat: coordinator hostA, conference c1, "
                                                 "nickname hostA, key given\n"},
      {"", {"hostA", "c1", "arg-s3cret", "nick"}, ""},
      {"", {"hostA", "c1", "arg-s3cret", "nick", "more"},
       "remoteseat: more than four arguments, so none is used; coordinator localhost, conference "
       "conf123, nickname localhost, key none (HBQ_CONFERENCE_KEY is not set)\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    set_key(c.setting);
    argv_copy a(c.args);
    const join_args got = parse_command_line(a.argc(), a.argv());
    // Takes argc as well, so that it can tell when more than four arguments made all of them
    // defaults.
    const std::string line = defaults_line(a.argc(), got);
    EXPECT_EQ(line, c.want);
    // Whatever line comes out, no key text appears in it.
    EXPECT_EQ(line.find("s3cret"), std::string::npos);
  }
  // Cleared so that later tests start with no key set.
  set_key("");
}

// A join without a key (none given, or HBQ_CONFERENCE_KEY and the argument empty) is told that
// only a conference without a key takes it.
TEST(CommandLine, JoinWithoutKeyIsTold) {
  // Told is true exactly when neither the setting nor the argument gives a key.
  struct {
    const char* setting;
    std::vector<std::string> args;
    bool told;
  } cases[] = {
      {"", {"hostA", "c1"}, true},
      {"", {"hostA", "c1", "", "nick"}, true},
      {"", {"hostA", "c1", "arg-s3cret", "nick"}, false},
      {"env-s3cret", {"hostA", "c1"}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    set_key(c.setting);
    argv_copy a(c.args);
    const std::string line = keyless_line(parse_command_line(a.argc(), a.argv()));
    // The line names the conference, c1 in every case.
    EXPECT_EQ(line, c.told ? "remoteseat: no conference key: only a conference c1 without a key "
                             "takes this viewer\n"
                           : "");
  }
  // Cleared so that later tests start with no key set.
  set_key("");
}

// Only the exact texts "-h" and "--help" ask for help, in any position; "-help" and "--helpx" do
// not.
TEST(CommandLine, HelpIsAskedByEitherFlagAnywhere) {
  struct {
    std::vector<std::string> args;
    bool help;
  } cases[] = {
      {{"-h"}, true}, {{"--help"}, true}, {{"hostA", "--help"}, true},
      {{}, false}, {{"hostA", "-help"}, false}, {{"--helpx"}, false},
  };
  for (auto& c : cases) {
    argv_copy a(c.args);
    // A failure names the case by its last argument.
    EXPECT_EQ(asks_for_help(a.argc(), a.argv()), c.help) << (c.args.empty() ? "" : c.args.back());
  }
}

TEST(CommandLine, UsageNamesTheSettingThatKeepsTheKeyOff) {
  // The usage line is compared in full, while the key hint only has to name the setting.
  EXPECT_STREQ(kUsage, "remoteseat <host> <conferenceID> <conferenceKey> <nickname>\n");
  EXPECT_NE(std::string(kKeyHint).find("HBQ_CONFERENCE_KEY"), std::string::npos);
}

}  // namespace

// The helper mode of the /proc test: argv[1] is "--cmdline-helper", the rest is remoteseat's.
int main(int argc, char** argv) {
  // Only the child of KeyIsGoneFromProcCmdline gives the helper flag; any other run is the test
  // suite.
  if (argc > 1 && std::strcmp(argv[1], "--cmdline-helper") == 0) {
    // Unset so that the key comes from argv[3], since a setting would be preferred.
    unsetenv("HBQ_CONFERENCE_KEY");
    parse_command_line(argc, argv);  // argv[3] is the key
    std::ifstream in("/proc/self/cmdline");
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    // /proc/self/cmdline separates arguments with NUL bytes, and the wiped key is NULs too; turned
    // into spaces, so fputs prints the whole text instead of stopping at the first NUL.
    for (char& c : s) c = c ? c : ' ';
    fputs(s.c_str(), stdout);
    return 0;
  }
  // Any other run goes to gtest as usual.
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
