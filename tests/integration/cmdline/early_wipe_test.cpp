// The conference key on remoteseat's and hbq_viewer's command lines is gone from the process's
// command line before any library code runs: a preloaded probe library, whose constructor is such
// code, looks at /proc/self/cmdline and stops the program there. Texts that are not secret stay
// visible, so the probe shows what it claims to.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

struct Case {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  std::vector<std::string> secret;   // must be hidden
  std::vector<std::string> visible;  // must stay
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// The probe's report for c: one "<text> visible|hidden" line per text asked about.
std::string probe(const Case& c, int* status) {
  const std::string out = testing::TempDir() + "cmdline-probe-" + c.name;
  std::string texts;
  for (const auto* list : {&c.secret, &c.visible})
    for (const std::string& t : *list) texts += (texts.empty() ? "" : "|") + t;
  std::vector<std::string> env_store = {"LD_PRELOAD=" CMDLINE_PROBE, "CMDLINE_PROBE_OUT=" + out,
                                        "CMDLINE_PROBE_TEXTS=" + texts};
  const char* asan = getenv("ASAN_OPTIONS");
  // The probe comes before the sanitizer's runtime in the list of libraries.
  env_store.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                      ":verify_asan_link_order=0");
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("LD_PRELOAD=", 0) != 0 && v.rfind("ASAN_OPTIONS=", 0) != 0) env_store.push_back(v);
  }
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_store = {c.program};
  arg_store.insert(arg_store.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  for (std::string& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, c.program, nullptr, nullptr, argv.data(), envp.data()) != 0) return "";
  waitpid(pid, status, 0);
  std::ifstream in(out);
  std::stringstream report;
  report << in.rdbuf();
  unlink(out.c_str());
  return report.str();
}

class EarlyWipe : public testing::TestWithParam<Case> {};

TEST_P(EarlyWipe, KeyIsGoneBeforeAnyLibraryRuns) {
  const Case& c = GetParam();
  int status = -1;
  const std::string report = probe(c, &status);
  ASSERT_FALSE(report.empty()) << "the probe did not run";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const std::string& t : c.secret) EXPECT_NE(report.find(t + " hidden\n"), std::string::npos) << report;
  for (const std::string& t : c.visible) EXPECT_NE(report.find(t + " visible\n"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, EarlyWipe,
    testing::Values(
        Case{"remoteseat", REMOTESEAT, {"probe-host", "probe-conf", "key-arg-secret", "probe-nick"},
             {"key-arg-secret"}, {"probe-host", "probe-conf", "probe-nick"}},
        // Too many arguments: none is used, and the third may still be a key.
        Case{"remoteseat_five", REMOTESEAT, {"h", "c", "key-arg-secret", "n", "extra-arg"},
             {"key-arg-secret"}, {"extra-arg"}},
        Case{"hbq_viewer", HBQ_VIEWER, {"--sso", "SingleSignOnconf1:sso-key-secret:7300"},
             {"sso-key-secret"}, {"--sso"}},
        Case{"hbq_viewer_late", HBQ_VIEWER,
             {"--host", "probe-host", "--sso", "SingleSignOnconf1:sso-key-secret:7300"},
             {"sso-key-secret"}, {"probe-host"}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
