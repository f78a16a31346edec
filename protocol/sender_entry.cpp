#include "protocol/sender_entry.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/log.h"
#include "common/zyk_common.h"
#include "platform/clock.h"
#include "protocol/bridge.h"
#include "protocol/caller.h"
#include "protocol/globals.h"

static const zyk::log vlog("protocol.sender_entry");

namespace {

constexpr long kRetryMs = 1000;  // between attempts to reach a coordinator that is not there
constexpr const char* kHost = "localhost";
constexpr size_t kIdKeep = 127;  // of the given ID, before the "_<n>" suffix
constexpr int kMaxSuffix = 999;
constexpr int kRejected = -1;

// The pauses, and what stop_senders() needs: a generation that each thread compares with its own,
// and the Callers whose connections it hangs up.
struct Rejoin {
  std::mutex lock;
  std::condition_variable wake;
  Sender_rejoin timing;
  unsigned generation = 0;
  std::set<Caller*> live;
};

Rejoin& rejoin() {
  static Rejoin& r = *new Rejoin;  // sender threads run until the process ends
  return r;
}

bool stopped(unsigned generation) {
  Rejoin& r = rejoin();
  std::lock_guard<std::mutex> hold(r.lock);
  return r.generation != generation;
}

// Waits ms; false when the thread is to stop.
bool pause(unsigned generation, long ms) {
  Rejoin& r = rejoin();
  std::unique_lock<std::mutex> hold(r.lock);
  r.wake.wait_for(hold, std::chrono::milliseconds(ms), [&] { return r.generation != generation; });
  return r.generation == generation;
}

// Makes a connected Caller one that stop_senders() hangs up on, for as long as this lives.
class Stoppable {
 public:
  Stoppable(Caller* caller, unsigned generation) : m_caller(caller) {
    Rejoin& r = rejoin();
    std::lock_guard<std::mutex> hold(r.lock);
    r.live.insert(caller);
    if (r.generation != generation) caller->hang_up();
  }
  ~Stoppable() {
    Rejoin& r = rejoin();
    std::lock_guard<std::mutex> hold(r.lock);
    r.live.erase(m_caller);
  }
  Stoppable(const Stoppable&) = delete;
  Stoppable& operator=(const Stoppable&) = delete;

 private:
  Caller* m_caller;
};

bool env_present(const char* name, std::string* value = nullptr) {
  char buf[80];
  if (zyk_env_lookup(name, buf, sizeof buf) < 0) return false;
  if (value) *value = buf;
  return true;
}

enum class Announce { connected_at_once, uniquified };
enum class Outcome { rejected, ended, stopped };

struct Served {
  Outcome outcome;
  bool steady;  // registered for at least the steady time
};

// One registration with the coordinator under id, served until the connection ends, the
// coordinator refuses the sender, or the thread is stopped.
Served serve(const std::string& id, const char* key, Announce announce, unsigned generation) {
  const int port = Caller::coord_port();
  auto caller = std::make_unique<Caller>();
  bool retried = false;
  while (!caller->connect(port, kHost, kSender, kHost, id.c_str(), key)) {
    vlog.always("HBQ: unable to contact hbq coordinator on host %s port %d\n", kHost, port);
    if (!pause(generation, kRetryMs)) return {Outcome::stopped, false};
    retried = true;
  }
  const int64_t connected = zyk::platform::monotonic_ticks();
  if (announce == Announce::uniquified) {
    vlog.always("HBQ: using uniqified conference ID %s\n", id.c_str());
  } else if (!retried) {
    vlog.always("HBQ: connected to hbq coordinator on host %s port %d\n", kHost, port);
  }
  caller->startreadthread();
  Stoppable stoppable(caller.get(), generation);
  int result = 0;
  // A coordinator that does not finish the handshake is left: it would never pair anyone.
  if (caller->negotiate(1, kSender, kCoordinator)) {
    g_logmsg.line("sender protocol prolog m_done ");
    vlog.trace("sender initialization done, processing transactions\n");
    do {
      result = caller->process();
    } while (result == 1 && !caller->closing());
  } else {
    caller->hang_up();
  }
  // Servicers still about to report use this Caller; the ones that reported never touch it again.
  wait_remoteseat_reports(caller.get());
  long steady_ms;
  {
    Rejoin& r = rejoin();
    std::lock_guard<std::mutex> hold(r.lock);
    steady_ms = r.timing.steady_ms;
  }
  const bool steady = zyk::platform::monotonic_ticks() - connected >= int64_t{steady_ms} * 1000000;
  if (stopped(generation)) return {Outcome::stopped, steady};
  return {result == kRejected ? Outcome::rejected : Outcome::ended, steady};
}

Sender_rejoin timing_now() {
  Rejoin& r = rejoin();
  std::lock_guard<std::mutex> hold(r.lock);
  return r.timing;
}

}  // namespace

int sender(void* arg) {
  const unsigned generation = [] {
    Rejoin& r = rejoin();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.generation;
  }();
  const SenderArgs* args = static_cast<const SenderArgs*>(arg);
  const char* given = args && args->conference_id ? args->conference_id : "";
  const char* key = args && args->conference_key ? args->conference_key : "";
  std::string uniq_value;
  const bool uniquify = env_present("HBQ_UNIQIFY_CONFERENCE_ID", &uniq_value) && uniq_value == "1";
  if (env_present("HBQ_WRITE_LOG")) g_logmsg.open_for_process("/tmp/sendlog");
  g_logmsg.line("sender creating caller ");

  const std::string base(given, strnlen(given, kIdKeep));
  std::string id = given;
  int suffix = 0;
  Announce announce = Announce::connected_at_once;
  long delay_ms = timing_now().first_ms;
  for (;;) {
    const Served served = serve(id, key, announce, generation);
    if (served.outcome == Outcome::stopped) break;
    if (served.outcome == Outcome::rejected && uniquify && suffix < kMaxSuffix) {
      id = base + "_" + std::to_string(++suffix);
      vlog.trace("trying modified conference ID %s\n", id.c_str());
      announce = Announce::uniquified;
      continue;
    }
    if (served.outcome == Outcome::rejected) {
      if (!uniquify) {
        vlog.always("HBQ: sender is rejected by coordinator due to duplicate conference ID\n");
        vlog.always(
            "HBQ: If this is due to an application fork, set HBQ_UNIQIFY_CONFERENCE_ID=1\n");
      }
      // Every numbered ID was refused: the walk starts over after the pause.
      id = given;
      suffix = 0;
      announce = Announce::connected_at_once;
    } else {
      vlog.always("HBQ: lost the hbq coordinator on host %s port %d, joining again\n", kHost,
                  Caller::coord_port());
    }
    const Sender_rejoin timing = timing_now();
    if (served.steady) delay_ms = timing.first_ms;
    if (!pause(generation, delay_ms)) break;
    delay_ms = std::min(delay_ms * 2, timing.max_ms);
  }
  vlog.always("HBQ: sender exiting\n");
  return 0;
}

void set_sender_rejoin(const Sender_rejoin& timing) {
  Rejoin& r = rejoin();
  std::lock_guard<std::mutex> hold(r.lock);
  r.timing = timing;
}

void stop_senders() {
  Rejoin& r = rejoin();
  std::lock_guard<std::mutex> hold(r.lock);
  ++r.generation;
  for (Caller* caller : r.live) caller->hang_up();
  r.wake.notify_all();
}
