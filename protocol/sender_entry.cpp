#include "protocol/sender_entry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/zyk_common.h"
#include "platform/thread.h"
#include "protocol/bridge.h"
#include "protocol/caller.h"
#include "protocol/globals.h"

namespace {

constexpr long kRetryMs = 1000;
constexpr const char* kHost = "localhost";
constexpr size_t kIdKeep = 127;  // of the given ID, before the "_<n>" suffix
constexpr int kMaxSuffix = 999;
constexpr int kRejected = -1;

bool env_present(const char* name, std::string* value = nullptr) {
  char buf[80];
  if (zyk_env_lookup(name, buf, sizeof buf) < 0) return false;
  if (value) *value = buf;
  return true;
}

enum class Announce { connected_at_once, uniquified };

// One registration with the coordinator under id, served until the connection ends or the
// coordinator refuses the sender. Returns the last result of Caller::process.
int serve(const char* id, const char* key, Announce announce) {
  auto caller = std::make_unique<Caller>();
  const int port = Caller::coord_port();
  bool retried = false;
  while (!caller->connect(port, kHost, kSender, kHost, id, key)) {
    fprintf(stderr, "HBQ: unable to contact hbq coordinator on host %s port %d\n", kHost, port);
    zyk::platform::sleep_ms(kRetryMs);
    retried = true;
  }
  if (announce == Announce::uniquified) {
    fprintf(stderr, "HBQ: using uniqified conference ID %s\n", id);
  } else if (!retried) {
    fprintf(stderr, "HBQ: connected to hbq coordinator on host %s port %d\n", kHost, port);
  }
  caller->startreadthread();
  caller->negotiate(1, kSender, kCoordinator);
  g_logmsg.line("sender protocol prolog m_done ");
  zyk_inform(stderr, "sender initialization done, processing transactions\n");
  int result;
  do {
    result = caller->process();
  } while (result == 1 && !caller->closing());
  // Servicers still about to report use this Caller; the ones that reported never touch it again.
  wait_remoteseat_reports(caller.get());
  caller.reset();
  return result;
}

}  // namespace

int sender(void* arg) {
  const SenderArgs* args = static_cast<const SenderArgs*>(arg);
  const char* id = args && args->conference_id ? args->conference_id : "";
  const char* key = args && args->conference_key ? args->conference_key : "";
  std::string uniq_value;
  const bool uniquify = env_present("HBQ_UNIQIFY_CONFERENCE_ID", &uniq_value) && uniq_value == "1";
  if (env_present("HBQ_WRITE_LOG")) g_logmsg.open_for_process("/tmp/sendlog");
  g_logmsg.line("sender creating caller ");

  int result = serve(id, key, Announce::connected_at_once);
  if (result == kRejected && !uniquify) {
    fputs("HBQ: sender is rejected by coordinator due to duplicate conference ID\n", stderr);
    fputs("HBQ: If this is due to an application fork, set HBQ_UNIQIFY_CONFERENCE_ID=1\n", stderr);
    fflush(stderr);
    exit(-1);
  }
  const std::string base(id, strnlen(id, kIdKeep));
  for (int n = 1; result == kRejected && n <= kMaxSuffix; ++n) {
    const std::string modified = base + "_" + std::to_string(n);
    zyk_inform(stderr, "trying modified conference ID %s\n", modified.c_str());
    result = serve(modified.c_str(), key, Announce::uniquified);
  }
  fputs("HBQ: sender exiting\n", stderr);
  return 0;
}
