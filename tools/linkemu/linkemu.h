// linkemu: a relay that stands for a slow, lossy network between two loopback addresses, for
// tests and benchmarks on a kernel without netem. linkemu --netns (netns.h) runs a command in a
// network namespace of its own behind an emulated IP link instead; what follows is the relay.
//
// TCP: a client connects to listen_addr:P; the relay connects onward to forward_addr:P from a
// socket bound to listen_addr, so the far side sees the client as listen_addr. Bytes cross with
// the one-way delay and under the rate cap; when the queue bound is reached the relay stops
// reading (back-pressure). A relay cannot drop or reorder TCP segments: the kernel's TCP on each
// side delivers them, so loss, reordering and duplication apply to datagrams only. The TCP
// handshake itself is not delayed. The far side must listen on forward_addr:P itself: a listener
// on 0.0.0.0:P keeps the kernel from letting the relay bind listen_addr:P.
//
// UDP: per client address:port on listen_addr:U (a flow), one socket bound to listen_addr and
// connected to forward_addr:U carries the flow onward; what comes back leaves from listen_addr:U,
// so a client whose socket is connected to listen_addr:U accepts it, and the far side sees the
// flow coming from listen_addr. Datagrams meet the delay, the rate cap (shared with TCP in the
// same direction), loss, reordering (a datagram held back leaves after the next one) and
// duplication, decided by a seeded generator per direction.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/linkemu/link.h"

namespace zyk::linkemu {

struct Options {
  in_addr listen_addr{};
  in_addr forward_addr{};
  std::vector<int> tcp_ports;
  std::vector<int> udp_ports;
  int delay_ms = 0;        // one way, both directions
  double rate_mbit = 0;    // per direction; 0: no cap
  double loss_pct = 0;     // datagrams only
  double reorder_pct = 0;  // datagrams only
  double duplicate_pct = 0;
  uint64_t seed = 1;

  // Bounds. The defaults suit the system's links; tests lower them.
  int max_connections = 64;
  int max_flows = 64;
  size_t queue_bytes = 0;        // per direction; 0: the delay line at the rate cap, plus slack
  int reorder_hold_ms = 50;      // longest wait of a held datagram for a successor
  int stall_ms = 10000;          // a TCP destination that takes nothing this long is dropped
  int flow_idle_ms = 120000;     // a silent UDP flow is forgotten
};

// Queue bound per direction for options (queue_bytes when set).
size_t queue_limit(const Options& options);
// What each direction's delay line is built with.
LinkParams link_params(const Options& options);

// Direction 0 carries listen side to forward side ("forward"); direction 1 the replies ("back").
enum { kForward = 0, kBack = 1 };

struct RelayCounts {
  DirectionCounts dir[2];
  uint64_t connections = 0, connections_refused = 0, connect_failures = 0, stalled = 0;
  uint64_t flows = 0, flows_refused = 0;
};

// The relay. start() and stop() are called by one owner thread; the relay runs its event loop on
// a thread of its own in between. counts() and queued() may be called from any thread.
class Relay {
 public:
  explicit Relay(const Options& options);
  ~Relay();  // stops
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Binds every listener (a port that cannot be bound is reported on stderr once and skipped)
  // and starts the loop. False when nothing could be bound or the loop could not start.
  bool start();
  void stop();

  std::vector<int> bound_tcp_ports() const;
  std::vector<int> bound_udp_ports() const;
  RelayCounts counts() const;
  size_t queued(int direction) const;
  // CPU time the relay's loop thread has used (for benchmarks); 0 when it does not run.
  double loop_cpu_seconds() const;

  class Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

// Command line of the linkemu program.
struct Cli {
  Options options;
  int seconds = 300;
  bool netns = false;                // --netns: run command behind the link (netns.h)
  std::vector<std::string> command;  // after "--"
};
// Parses argv; false with a reason in error for anything malformed or out of range.
bool parse_cli(int argc, const char* const* argv, Cli* out, std::string* error);
// Parses "7200", "7400-7431", "7200,7201,7400-7431" (ports 1..65535, at most 256 in all).
bool parse_ports(const std::string& text, std::vector<int>* out);
const char* usage_text();
// "7200,7400-7431": ports in order, runs shown as ranges.
std::string format_ports(const std::vector<int>& ports);
// The end-of-run lines, one per direction and one for the bounds.
std::string format_counts(const Options& options, const RelayCounts& counts);

}  // namespace zyk::linkemu
