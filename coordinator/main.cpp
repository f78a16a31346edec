// coordinator: pairs the senders and viewers of each conference. Takes no arguments.
#include "common/zyk_common.h"
#include "coordinator/servicer.h"

int main() {
  zyk_env_fatal_errors(1);  // our own program: a setting it cannot read ends it
  run_coordinator();
}
