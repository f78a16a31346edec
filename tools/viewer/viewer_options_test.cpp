// The viewer tool's command line: the single-sign-on text (with its key) leaves argv.
#include "tools/viewer/viewer_options.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

// Owns copies of the arguments and points argv into them, so parsing can overwrite the --sso value
// without touching the rows. No trailing null pointer is added, since parsing goes by argc.
struct argv_copy {
  std::vector<std::string> text;
  std::vector<char*> argv;
  explicit argv_copy(std::vector<std::string> args) : text(std::move(args)) {
    for (std::string& s : text) argv.push_back(s.data());
  }
  int argc() const { return int(argv.size()); }
};

TEST(ViewerOptions, SsoTextIsKeptAndWipedFromTheArgumentMemory) {
  const std::string sso = "SingleSignOn conf:secret-key%7300";
  struct row {
    std::vector<std::string> args;
    bool ok;
  };
  const row rows[] = {
      {{"hbq_viewer", "--sso", sso, "--seconds", "3"}, true},
      {{"hbq_viewer", "--bogus", "x", "--sso", sso}, false},  // a usage error still wipes it
  };
  for (const row& r : rows) {
    argv_copy a(r.args);
    // The slot just after "--sso": 2 in the first row, 4 in the second.
    const size_t at = size_t(std::find(r.args.begin(), r.args.end(), "--sso") - r.args.begin()) + 1;
    // Taken before parsing; the check below reads the bytes behind this pointer afterwards.
    char* value = a.argv[at];
    viewer_options o;
    // In the second row, "--bogus" takes "x" as its value and fails, yet parsing goes on and still
    // reaches --sso.
    EXPECT_EQ(parse_viewer_options(a.argc(), a.argv.data(), &o), r.ok);
    if (r.ok) {
      EXPECT_EQ(o.sso_text, sso);
    }
    EXPECT_EQ(std::string(value, sso.size()), std::string(sso.size(), '\0'))
        << "the key is still on the command line";
  }
}

TEST(ViewerOptions, UsageErrors) {
  // No text at all, --sso with nothing after it, and both sources at once: each must return false.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"hbq_viewer"},
           {"hbq_viewer", "--sso"},
           {"hbq_viewer", "--sso", "a", "--sso-file", "f"}}) {
    argv_copy a(args);
    viewer_options o;
    EXPECT_FALSE(parse_viewer_options(a.argc(), a.argv.data(), &o)) << args.size();
  }
}

// A value that cannot be used is named in the error (the tool exits 1 with it); help wins over
// everything else.
TEST(ViewerOptions, BadValuesAreNamedAndHelpIsAsked) {
  struct row {
    std::vector<std::string> args;
    bool ok, help;
    std::string error;
  };
  const row rows[] = {
      {{"--seconds", "abc"}, false, false, "--seconds takes a number of seconds above 0, not \"abc\""},
      {{"--seconds", "-5"}, false, false, "--seconds takes a number of seconds above 0, not \"-5\""},
      {{"--seconds", "0"}, false, false, "--seconds takes a number of seconds above 0, not \"0\""},
      {{"--wait", "1e999"}, false, false, "--wait takes a number of seconds above 0, not \"1e999\""},
      {{"--frames", "-1"}, false, false, "--frames takes a whole number from 0, not \"-1\""},
      {{"--frames", "2.5"}, false, false, "--frames takes a whole number from 0, not \"2.5\""},
      {{"--seconds", "2.5", "--frames", "0", "--wait", "7"}, true, false, ""},
      {{"--help"}, true, true, ""},
      {{"--seconds", "abc", "-h"}, true, true, ""},
  };
  for (const row& r : rows) {
    // Every row gets a usable --sso, so only the listed options decide ok.
    std::vector<std::string> args = {"hbq_viewer", "--sso", "SingleSignOn c:k%7300"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    argv_copy a(args);
    viewer_options o;
    // A failure is named by the row's first and last argument.
    SCOPED_TRACE(r.args.front() + " " + r.args.back());
    EXPECT_EQ(parse_viewer_options(a.argc(), a.argv.data(), &o), r.ok);
    EXPECT_EQ(o.help, r.help);
    // With help asked, error may still hold an earlier bad value ("abc" in the last row), so it is
    // not compared.
    if (!r.help) {
      EXPECT_EQ(o.error, r.error);
    }
  }
}

}  // namespace
