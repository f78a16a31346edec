// linkemu: see usage_text() and linkemu.h.
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/clock.h"
#include "tools/linkemu/linkemu.h"
#include "tools/linkemu/netns.h"

using namespace zyk::linkemu;

int main(int argc, char** argv) {
  Cli cli;
  std::string error;
  if (!parse_cli(argc, argv, &cli, &error)) {
    if (!error.empty()) fprintf(stderr, "linkemu: %s\n", error.c_str());
    fputs(usage_text(), stderr);
    return error.empty() ? 0 : 2;
  }
  if (cli.netns) return run_netns(cli);
  // Blocked before the relay's thread starts, so it inherits the mask and only sigtimedwait
  // below takes the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A reader of stdout that went away must not turn a clean stop into death by signal.
  signal(SIGPIPE, SIG_IGN);

  Relay relay(cli.options);
  if (!relay.start()) {
    fprintf(stderr, "linkemu: nothing to relay (no port could be bound)\n");
    return 1;
  }
  printf("linkemu: ready tcp %s udp %s\n", format_ports(relay.bound_tcp_ports()).c_str(),
         format_ports(relay.bound_udp_ports()).c_str());
  fflush(stdout);

  const int64_t end = zyk::platform::monotonic_ticks() + int64_t(cli.seconds) * 1000000000;
  for (;;) {
    const int64_t left = end - zyk::platform::monotonic_ticks();
    if (left <= 0) break;
    timespec wait{time_t(left / 1000000000), long(left % 1000000000)};
    if (sigtimedwait(&stop_signals, nullptr, &wait) >= 0 || errno != EINTR) break;
  }
  relay.stop();
  fputs(format_counts(cli.options, relay.counts()).c_str(), stdout);
  fflush(stdout);
  return 0;
}
