// coordinator: pairs the senders and viewers of each conference. Takes no arguments (its port is
// the setting HBQ_COORDINATOR_PORT); -h or --help prints the usage and exits 0.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/zyk_common.h"
#include "coordinator/servicer.h"
#include "protocol/globals.h"
#include "protocol/portmanager.h"

static const zyk::log vlog("coordinator");

namespace {

// Set only by whole-system tests, which would otherwise wait minutes for ports to cool off or
// come back from retirement: "<pairing>,<abandoned>,<retired>" in milliseconds replaces the data
// port pool's delays. Not a setting for users: it is not read through the settings store and no
// default is stored for it, and a coordinator that takes it says so. The delays must rise in that
// order, as the real ones do (the senders' accept limit, which lies between the pairing and the
// abandoned delay, is theirs to keep in order).
constexpr char kTestOnlyPoolDelays[] = "HBQ_TEST_ONLY_POOL_DELAYS_MS";

void apply_test_only_pool_delays() {
  char text[64];
  if (zyk_env_lookup(kTestOnlyPoolDelays, text, sizeof text) < 0) return;
  long ms[3];
  char* at = text;
  for (long& v : ms) {
    char* end = nullptr;
    v = std::strtol(at, &end, 10);
    if (end == at || v <= 0 || (*end != ',' && *end != '\0')) {
      vlog.warn(__LINE__, "%s is not three positive numbers; ignored", kTestOnlyPoolDelays);
      return;
    }
    at = *end ? end + 1 : end;
  }
  errno = 0;  // the warnings' texts say it all
  if (!(ms[0] < ms[1] && ms[1] < ms[2])) {
    vlog.warn(__LINE__, "%s: pairing %ld ms, abandoned %ld ms, retired %ld ms do not rise in that "
              "order; ignored", kTestOnlyPoolDelays, ms[0], ms[1], ms[2]);
    return;
  }
  vlog.warn(__LINE__, "%s: test delays, not for use outside tests: pairing %ld ms, abandoned %ld "
            "ms, retired %ld ms", kTestOnlyPoolDelays, ms[0], ms[1], ms[2]);
  Portmanager::Timing timing;
  timing.pairing_ms = ms[0];
  timing.abandoned_ms = ms[1];
  timing.retired_ms = ms[2];
  g_portmanager.set_timing(timing);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs("usage: coordinator\n"
                 "  pairs the senders and viewers of each conference; takes no arguments (the "
                 "port is HBQ_COORDINATOR_PORT)\n",
                 stdout);
      return 0;
    }
  }
  zyk_env_fatal_errors(1);  // our own program: a setting it cannot read ends it
  apply_test_only_pool_delays();
  run_coordinator();
}
