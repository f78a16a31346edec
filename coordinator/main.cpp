// coordinator: pairs the senders and viewers of each conference. Takes no arguments (its port is
// the setting HBQ_COORDINATOR_PORT); -h or --help prints the usage and exits 0.
#include <cstdio>
#include <cstring>

#include "common/zyk_common.h"
#include "coordinator/servicer.h"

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
  run_coordinator();
}
