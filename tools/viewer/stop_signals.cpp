#include "tools/viewer/stop_signals.h"

#include <signal.h>

namespace {

volatile sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

}  // namespace

void install_stop_signals() {
  struct sigaction action = {};
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  // The library's threads may take the signal: their system calls go on. The handler stays:
  // the same signal often comes twice (from a wrapper and again to its process group), and the
  // ending is bounded anyway.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool stop_requested() { return g_stop != 0; }
