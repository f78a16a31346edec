// Call sites in two files keep their limiters and once-flags apart, whichever compiler built them:
// the fuzz pass builds and runs this program with clang, every other pass with gcc. A plain
// program rather than a GoogleTest one, so that build stays cheap. Both files write their sites on
// the same line numbers (the #line below), so that a table keyed by the line alone fails here.
#include <cstdio>
#include <string>

#include "common/log.h"
#include "common/tests/log_capture.h"
#include "common/tests/log_sites.h"

namespace {

const zyk::log vlog("test.sites.a");

int g_failures = 0;

void check(bool ok, const char* what, const std::string& detail = "") {
  if (ok) return;
  ++g_failures;
  std::fprintf(stderr, "FAILED: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
}

}  // namespace

#line 1000
bool this_file_first_time() { return vlog.first_time(); }
void this_file_paced_line() { vlog.every_second().always("site in this file\n"); }

int main() {
  check(this_file_first_time(), "this file's first_time() is true the first time");
  check(other_file_first_time(), "the other file's first_time() is true the first time");
  check(!this_file_first_time() && !other_file_first_time(), "each is false the second time");

  zyk::test::log_capture capture;
  for (int i = 0; i < 3; ++i) {
    this_file_paced_line();
    other_file_paced_line();
  }
  check(capture.text() == "site in this file\nsite in the other file\n",
        "each file's every_second() line prints once", capture.text());
  return g_failures == 0 ? 0 : 1;
}
