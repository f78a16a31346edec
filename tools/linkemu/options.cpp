// The linkemu command line, what the options make of the link, and the report lines.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/linkemu/linkemu.h"

namespace zyk::linkemu {

namespace {

// Listeners are descriptors of the relay: a range larger than this is a typing error.
constexpr size_t kMaxPorts = 256;
// Upper bounds checked by parse_long and parse_double: a one-way delay of at most 60 s and a rate
// cap of at most 100000 Mbit/s.
constexpr int kMaxDelayMs = 60000;
constexpr double kMaxRateMbit = 100000;
// The relay stops by itself at the latest after this long.
constexpr int kMaxSeconds = 86400;
// Extra queue beyond the delay line: a minimum, or this much time at the rate cap.
constexpr size_t kMinSlackBytes = 64 * 1024;
// Slack time at the rate cap: at 100 Mbit/s it is 12.5e6 B/s × 0.02 = 250000 bytes, above the 64
// KiB minimum; at 1 Mbit/s it is only 2500 bytes, so the 65536-byte minimum wins.
constexpr double kSlackSeconds = 0.02;
// Without a rate cap the delay line still gets a bound.
constexpr size_t kUncappedQueueBytes = 16 * 1024 * 1024;

// Accepts only a base-10 number that fills the whole text, with no trailing characters (*end), no
// overflow (errno) and inside [lo, hi]; *out is written only on success. The empty check is needed
// because strtol on "" leaves end at the terminator and returns 0, which would pass.
bool parse_long(const std::string& text, long lo, long hi, long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = strtol(text.c_str(), &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Written as !(v >= lo && v <= hi) so that a NaN from "nan" fails too, since every comparison with
// NaN is false; "inf" fails the upper bound.
bool parse_double(const std::string& text, double lo, double hi, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = strtod(text.c_str(), &end);
  if (errno || *end || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}

// An INET_ADDRSTRLEN buffer holds any dotted quad, so the text always fits.
std::string address_text(in_addr a) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace

size_t queue_limit(const Options& o) {
  if (o.queue_bytes) return o.queue_bytes;
  if (o.rate_mbit <= 0) return kUncappedQueueBytes;
  const double rate = o.rate_mbit * 1e6 / 8;
  const double line = rate * o.delay_ms / 1000.0;
  return size_t(line) + std::max(kMinSlackBytes, size_t(rate * kSlackSeconds));
}

// Turns the command-line units into the delay lines' units: milliseconds become nanoseconds and
// Mbit/s becomes bytes per second, and the queue bound comes from queue_limit.
LinkParams link_params(const Options& o) {
  LinkParams p;
  // Widened before the multiply: 60000 ms × 1000000 = 6e10, which does not fit in an int.
  p.delay_ns = int64_t(o.delay_ms) * 1000000;
  p.bytes_per_s = o.rate_mbit * 1e6 / 8;
  p.loss_pct = o.loss_pct;
  p.reorder_pct = o.reorder_pct;
  p.duplicate_pct = o.duplicate_pct;
  p.queue_limit = queue_limit(o);
  p.reorder_hold_ns = int64_t(o.reorder_hold_ms) * 1000000;
  return p;
}

const char* usage_text() {
  return "usage: linkemu [--listen ADDR] [--forward ADDR] [--tcp PORTS] [--udp PORTS]\n"
         "               [--delay MS] [--rate MBIT] [--loss PCT] [--reorder PCT]\n"
         "               [--duplicate PCT] [--seed N] [--seconds S]\n"
         "Relays TCP connections and UDP datagrams from ADDR:port (default 127.0.0.2) to the\n"
         "same port on the forward address (default 127.0.0.1), as a slow, lossy link would.\n"
         "  --tcp, --udp PORTS  e.g. 7200 or 7200,7201 or 7400-7431 (at least one port in all);\n"
         "                      a port that cannot be bound is reported and skipped\n"
         "  --delay MS          one-way delay, both directions (0..60000, default 0)\n"
         "  --rate MBIT         rate cap per direction, TCP and UDP together (0 = none)\n"
         "  --loss, --reorder, --duplicate PCT  datagram loss, reordering (a held datagram\n"
         "                      leaves after the next one) and duplication, 0..100\n"
         "  --seed N            decisions repeat exactly for the same seed and datagrams\n"
         "  --seconds S         stop after S seconds (1..86400, default 300); SIGINT and\n"
         "                      SIGTERM stop it earlier\n"
         "TCP is delayed and rate-capped but never loses, reorders or duplicates segments: a\n"
         "relay sees a byte stream, not the segments, so the TCP link stays reliable.\n"
         "A far side that listens on 0.0.0.0:P keeps the relay from binding ADDR:P (the kernel\n"
         "refuses it): it must listen on the forward address itself.\n"
         "Prints \"linkemu: ready ...\" on stdout once every listener is bound, and one line of\n"
         "counts per direction when it stops.\n"
         "\n"
         "       linkemu --netns [--delay MS] [--rate MBIT] [--loss PCT] [--reorder PCT]\n"
         "               [--duplicate PCT] [--seed N] [--seconds S] -- COMMAND [ARGS...]\n"
         "Runs COMMAND in a new network namespace joined to this one by a point-to-point IPv4\n"
         "link (two TUN devices, a /30 of 10.0.0.0/8 chosen by pid) with the same delay lines:\n"
         "every IP packet is delayed and rate-capped, only UDP packets are lost, reordered or\n"
         "duplicated, so TCP keeps its own connections and its real round trip (2 x delay). A\n"
         "packet beyond the queue bound is dropped. IPv4 only; needs root (exits 2 without).\n"
         "COMMAND finds this side's address in LINKEMU_PEER (programs listening on 0.0.0.0 here\n"
         "are reached there) and its own in LINKEMU_SELF. On stderr: \"linkemu: ready ...\"\n"
         "before COMMAND starts, the counts when it ends. --seconds, SIGINT and SIGTERM end\n"
         "COMMAND (SIGTERM, SIGKILL 5 s later); linkemu exits with COMMAND's status (128 +\n"
         "signal when signalled).\n";
}

// Reads a comma-separated list whose items are a port or a lo-hi range, and yields the ports
// sorted with duplicates removed. Example: "7400-7402,7200" gives [7200, 7400, 7401, 7402]. A
// trailing comma or an empty item leaves an empty string, which parse_long rejects, so the whole
// text fails.
bool parse_ports(const std::string& text, std::vector<int>* out) {
  std::vector<int> ports;
  size_t at = 0;
  // The <= keeps the loop running for an empty last item after a final comma, so that item is
  // rejected rather than ignored.
  while (at <= text.size()) {
    // With no comma left, find returns npos and the clamp to size makes the item run to the end;
    // at then becomes size + 1 and the loop stops.
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    const size_t dash = item.find('-');
    long lo = 0, hi = 0;
    // With no dash, substr(0, npos) takes the whole item. With a leading dash ("-5") the first
    // part is empty and is rejected.
    if (!parse_long(item.substr(0, dash), 1, 65535, &lo)) return false;
    hi = lo;
    // The lower bound lo makes a reversed range such as "7400-7300" fail.
    if (dash != std::string::npos && !parse_long(item.substr(dash + 1), lo, 65535, &hi)) {
      return false;
    }
    // The cap is checked before the range is expanded, so "1-65535" fails without pushing 65535
    // entries. It counts before duplicates are removed, so "7200,7200" counts as two.
    if (size_t(hi - lo + 1) + ports.size() > kMaxPorts) return false;
    for (long p = lo; p <= hi; ++p) ports.push_back(int(p));
    at = comma + 1;
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  *out = ports;
  return true;
}

// Defaults are set first and options are read left to right, so a repeated option keeps its last
// value. --help returns false with an empty error, which tells it apart from a real error. Only
// --netns and -- take no value; every other option consumes the next argument.
bool parse_cli(int argc, const char* const* argv, Cli* out, std::string* error) {
  Cli cli;
  inet_pton(AF_INET, "127.0.0.2", &cli.options.listen_addr);
  inet_pton(AF_INET, "127.0.0.1", &cli.options.forward_addr);
  Options& o = cli.options;
  bool relay_option = false;  // one the relay alone takes
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      *error = "";
      return false;
    }
    if (name == "--netns") {
      cli.netns = true;
      continue;
    }
    if (name == "--") {
      // Everything after -- is taken verbatim as the command, even if it looks like an option.
      cli.command.assign(argv + i + 1, argv + argc);
      break;
    }
    // Relay-only options are recorded as seen, so --netns can reject them after the loop,
    // whichever of the two comes first.
    relay_option = relay_option || name == "--listen" || name == "--forward" ||
                   name == "--tcp" || name == "--udp";
    if (i + 1 >= argc) {
      *error = name + " needs a value";
      return false;
    }
    const std::string v = argv[++i];
    long n = 0;
    bool ok = true;
    if (name == "--listen") {
      ok = inet_pton(AF_INET, v.c_str(), &o.listen_addr) == 1;
    } else if (name == "--forward") {
      ok = inet_pton(AF_INET, v.c_str(), &o.forward_addr) == 1;
    } else if (name == "--tcp") {
      ok = parse_ports(v, &o.tcp_ports);
    } else if (name == "--udp") {
      ok = parse_ports(v, &o.udp_ports);
    } else if (name == "--delay") {
      ok = parse_long(v, 0, kMaxDelayMs, &n);
      o.delay_ms = int(n);
    } else if (name == "--rate") {
      ok = parse_double(v, 0, kMaxRateMbit, &o.rate_mbit);
    } else if (name == "--loss") {
      ok = parse_double(v, 0, 100, &o.loss_pct);
    } else if (name == "--reorder") {
      ok = parse_double(v, 0, 100, &o.reorder_pct);
    } else if (name == "--duplicate") {
      ok = parse_double(v, 0, 100, &o.duplicate_pct);
    } else if (name == "--seed") {
      char* end = nullptr;
      errno = 0;
      o.seed = strtoull(v.c_str(), &end, 10);
      // strtoull accepts a leading minus and negates the value, so "-1" would wrap to the largest
      // seed; the explicit '-' check rejects it.
      ok = !v.empty() && v[0] != '-' && !errno && !*end;
    } else if (name == "--seconds") {
      ok = parse_long(v, 1, kMaxSeconds, &n);
      cli.seconds = int(n);
    } else {
      *error = "unknown option " + name;
      return false;
    }
    if (!ok) {
      *error = "bad value for " + name + ": " + v;
      return false;
    }
  }
  if (cli.netns) {
    if (relay_option) {
      *error = "--listen, --forward, --tcp and --udp are the relay's; --netns carries every port";
      return false;
    }
    if (cli.command.empty()) {
      *error = "--netns needs a command after --";
      return false;
    }
    *out = cli;
    return true;
  }
  // The second test catches a lone trailing "--": it leaves the command empty, but it is still a
  // command separator used without --netns.
  if (!cli.command.empty() || (argc > 1 && std::string(argv[argc - 1]) == "--")) {
    *error = "a command after -- needs --netns";
    return false;
  }
  if (o.tcp_ports.empty() && o.udp_ports.empty()) {
    *error = "no ports given (--tcp or --udp)";
    return false;
  }
  // Each list is already capped at kMaxPorts, so together they could reach twice that; the shared
  // cap applies to the sum.
  if (o.tcp_ports.size() + o.udp_ports.size() > kMaxPorts) {
    *error = "too many ports";
    return false;
  }
  *out = cli;
  return true;
}

// Collapses runs of consecutive ports into ranges, which relies on the sorted order parse_ports
// gives. Example: [7200, 7201, 7202, 7300] gives "7200-7202,7300". An empty list gives "none".
std::string format_ports(const std::vector<int>& ports) {
  std::string text;
  for (size_t i = 0; i < ports.size();) {
    size_t j = i;
    while (j + 1 < ports.size() && ports[j + 1] == ports[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += std::to_string(ports[i]);
    if (j > i) text += '-' + std::to_string(ports[j]);
    i = j + 1;
  }
  return text.empty() ? "none" : text;
}

// Builds one line per direction, then one line of relay-wide connection and flow counts. The
// forward line runs from the listen address to the forward address, and the back line runs the
// other way.
std::string format_counts(const Options& o, const RelayCounts& c) {
  const std::string from = address_text(o.listen_addr), to = address_text(o.forward_addr);
  std::string text;
  char line[512];
  for (int d = 0; d < 2; ++d) {
    const DirectionCounts& k = c.dir[d];
    snprintf(line, sizeof line,
             "linkemu: %s %s -> %s: datagrams in %" PRIu64 " out %" PRIu64 " lost %" PRIu64
             " reordered %" PRIu64 " duplicated %" PRIu64 " dropped %" PRIu64
             "; tcp bytes in %" PRIu64 " out %" PRIu64 "; peak queued %" PRIu64 "\n",
             d == kForward ? "forward" : "back", d == kForward ? from.c_str() : to.c_str(),
             d == kForward ? to.c_str() : from.c_str(), k.datagrams_in, k.datagrams_out, k.lost,
             k.reordered, k.duplicated, k.dropped, k.tcp_in, k.tcp_out, k.peak_queued);
    text += line;
  }
  snprintf(line, sizeof line,
           "linkemu: connections %" PRIu64 " refused %" PRIu64 " failed %" PRIu64
           " stalled %" PRIu64 "; flows %" PRIu64 ", datagrams refused (flow table full) %" PRIu64
           "\n",
           c.connections, c.connections_refused, c.connect_failures, c.stalled, c.flows,
           c.flows_refused);
  text += line;
  return text;
}

}  // namespace zyk::linkemu
