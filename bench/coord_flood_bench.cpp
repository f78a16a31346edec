// Resident memory of the coordinator program under a flood of keyless callers: flooders join as
// senders (or viewers) of conferences of their own and stream short keyword messages with guessed
// cookies, each joining again at once when hung up on, while one honest sender and its viewers
// pair again and again. Prints the coordinator's RSS every 5 s, the honest pairings completed,
// the flooders' messages and hang-ups, and the RSS some seconds after the flood ended. The anchors,
// run the same way first: the honest pairings alone, and a flood of messages that match no
// keyword.
//
//   coord_flood_bench [--seconds N] [--flooders N] [--kind all|each|approve|listening|port_in_use|
//                    sender_happy|connect|connected|no_keyword] [--coordinator PATH]
//
// all: every kind at once, spread over the flooders; each: one flood per kind.
// --coordinator runs another build of the program (for a figure before a change).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "coordinator/tests/coord_fixture.h"
#include "coordinator/tests/coord_flood.h"
#include "coordinator/tests/coord_process.h"

namespace {

using namespace coord_test;

constexpr int kPool = 20;
constexpr int kReportEverySeconds = 5;
constexpr int kSettleSeconds = 5;

struct Options {
  int seconds = 30;
  int flooders = 8;
  std::string kind = "all";
  std::string program = COORDINATOR_BIN;
};

// Pairs one honest viewer after another with the same honest sender until told to stop.
class Honest {
 public:
  explicit Honest(int port) : m_port(port), m_thread([this] { run(); }) {}
  ~Honest() {
    m_stop = true;
    m_thread.join();
  }
  int completed() const { return m_completed; }
  int failed() const { return m_failed; }

 private:
  // One step's wait: well past an unloaded pairing's milliseconds.
  static constexpr int kStepMs = 10000;

  bool pair_one(Peer& sender, int n) {
    Peer viewer = Peer::connect_to(m_port);
    if (!handshake_viewer(viewer, "honest", "v" + std::to_string(n))) return false;
    auto m = sender.next(kStepMs);
    if (!m || m->rfind("Nominate ", 0) != 0) return false;
    const std::string V = word(*m, 1);
    sender.send("Approve " + V + " ");
    m = sender.next(kStepMs);
    if (!m || m->rfind("Listen ", 0) != 0) return false;
    const std::string P = word(*m, 2);
    sender.send("Listening " + V + " " + P);
    m = viewer.next(kStepMs);
    if (!m || m->rfind("Connect ", 0) != 0) return false;
    viewer.send("Connected " + word(*m, 1) + " " + P);
    if (sender.next(kStepMs) != "Remoteseat Happy " + V + " " + P) return false;
    sender.send("Sender Happy " + V + " " + P);
    return viewer.next(kStepMs) == "Adios " + V + " ";
  }

  void run() {
    Peer sender = Peer::connect_to(m_port);
    if (!handshake_sender(sender, "honest")) return;
    for (int n = 0; !m_stop; ++n) {
      if (pair_one(sender, n)) {
        ++m_completed;
      } else {
        ++m_failed;
      }
    }
  }

  const int m_port;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_completed{0};
  std::atomic<int> m_failed{0};
  std::thread m_thread;
};

double mib(long kib) { return kib / 1024.0; }

// One flood of kinds for seconds on a fresh coordinator; prints its figures.
void flood(const Options& o, const std::vector<const Flood_kind*>& kinds, const char* label) {
  CoordinatorProcess coord(kPool, nullptr, false, o.program.c_str());
  const long start_kib = coord.rss_kib();
  bench_report::line("%s: %d flooders, %d s; coordinator RSS at start %.1f MiB", label, o.flooders,
                     o.seconds, mib(start_kib));
  long peak_kib = start_kib;
  int completed = 0;
  {
    Honest honest(coord.port());
    std::vector<std::unique_ptr<Flooder>> flooders;
    for (int i = 0; i < o.flooders; ++i) {
      flooders.push_back(std::make_unique<Flooder>(coord.port(), *kinds[i % kinds.size()],
                                                   "flood-" + std::to_string(i)));
    }
    for (int t = kReportEverySeconds; t <= o.seconds; t += kReportEverySeconds) {
      std::this_thread::sleep_for(std::chrono::seconds(kReportEverySeconds));
      uint64_t sent = 0;
      int joins = 0;
      for (auto& f : flooders) {
        sent += f->sent();
        joins += f->joins();
      }
      const long kib = coord.rss_kib();
      if (kib > peak_kib) peak_kib = kib;
      bench_report::line(
          "  +%2d s: RSS %7.1f MiB, flood messages sent %llu, "
          "hung up %d times, honest pairings %d (%d failed)",
          t, mib(kib), static_cast<unsigned long long>(sent),
          joins - static_cast<int>(flooders.size()), honest.completed(), honest.failed());
      if (!coord.alive()) {
        bench_report::line("  the coordinator has ended");
        return;
      }
    }
    for (auto& f : flooders) f->stop();
    completed = honest.completed();
  }
  std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
  bench_report::line(
      "%s: RSS peak %.1f MiB, %d s after the flood %.1f MiB; honest pairings "
      "during the flood %d",
      label, mib(peak_kib), kSettleSeconds, mib(coord.rss_kib()), completed);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) o.seconds = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--flooders")) o.flooders = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--kind")) o.kind = argv[i + 1];
    else if (!std::strcmp(argv[i], "--coordinator")) o.program = argv[i + 1];
  }
  if (o.seconds < kReportEverySeconds) o.seconds = kReportEverySeconds;
  if (o.flooders < 1) o.flooders = 1;  // 0 only for the anchor

  std::vector<const Flood_kind*> kinds;
  for (const Flood_kind& k : kFloodKinds) {
    if (o.kind == "all" || o.kind == "each" || o.kind == k.name) kinds.push_back(&k);
  }
  Options alone = o;
  alone.flooders = 0;
  flood(alone, {&kNoKeyword}, "anchor, no flood");
  flood(o, {&kNoKeyword}, "anchor, messages without a keyword");
  if (o.kind == kNoKeyword.name) return 0;
  if (kinds.empty()) {
    std::fprintf(stderr, "unknown --kind %s\n", o.kind.c_str());
    return 2;
  }
  if (o.kind == "each") {
    for (const Flood_kind* k : kinds) flood(o, {k}, k->name);
    return 0;
  }
  flood(o, kinds, o.kind == "all" ? "keyword messages of every kind" : o.kind.c_str());
  return 0;
}
