#include "protocol/viewer/joinwire.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/zyk_common.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "protocol/bridge.h"
#include "protocol/caller.h"
#include "protocol/connection.h"
#include "protocol/globals.h"
#include "protocol/mini_coordinator.h"
#include "protocol/printable.h"

static const zyk::log vlog("protocol.viewer.joinwire");

namespace {

constexpr long kRetryMs = 1000;
// A failed single-sign-on join waits before it returns, so a caller that retries at once cannot
// hammer the sender.
constexpr long kFailurePauseMs = 20000;
// Whatever answers at the sender's port must greet within this long, or the join gives up: a
// silent or trickling peer would otherwise hold the viewer's joining thread for ever.
constexpr int64_t kGreetingMs = 10000;

bool write_log_requested() {
  char ignored[2];
  return zyk_env_lookup("HBQ_WRITE_LOG", ignored, sizeof ignored) >= 0;
}

void tell_progress(int* progress, int stage) {
  if (progress) std::atomic_ref<int>(*progress).store(stage);
}

int join_through_coordinator(const char* host, const char* nickname, const char* id,
                             const char* key, JoinCallback callback, void* user, int* progress) {
  auto caller = std::make_unique<Caller>(reinterpret_cast<void*>(callback), user);
  caller->watch_join(progress);
  if (write_log_requested()) g_logmsg.open_for_process("/tmp/recvlog");
  const int port = Caller::coord_port();
  bool retried = false;
  while (!caller->connect(port, host, kRemoteseat, nickname, id, key)) {
    vlog.always("HBQ: unable to contact hbq coordinator on host %s port %d\n", host, port);
    zyk::platform::sleep_ms(kRetryMs);
    retried = true;
  }
  if (retried) vlog.always("HBQ: connected to hbq coordinator on host %s port %d\n", host, port);
  tell_progress(progress, JOINWIRE_AT_WAITING);
  caller->startreadthread();
  caller->negotiate(1, kRemoteseat, kCoordinator);
  g_logmsg.line("remoteseat initial protocol finished ");
  vlog.trace("initial protocol done\n");
  caller->process();
  vlog.always("HBQ: receiver exiting\n");
  const int result = caller->sender_named() ? JOINWIRE_DONE : JOINWIRE_NO_SENDER;
  // The destructor waits for a bridge thread that is still serving (the coordinator may vanish
  // before its farewell), so the session has ended when this call returns.
  caller.reset();
  return result;
}

void join_mini_coordinator(const char* host, const char* id, const char* key, int port,
                           JoinCallback callback, void* user, int* progress) {
  Connection conn;
  while (!conn.connect(port, host, 0)) zyk::platform::sleep_ms(kRetryMs);
  vlog.trace(" receiver connected, getting fd\n");
  vlog.trace(" receiver looking for coordinator id string\n");
  const int sock = conn.get_fd();
  // The answer goes out with the connection, before the greeting is read (the sender reads it
  // only after greeting): a sender whose places are contested sees at once that this caller has
  // named the conference, however long this thread takes to be woken. The ID is no secret.
  std::string answer(kMiniReceiverIdentity, sizeof kMiniReceiverIdentity);
  answer.append(id, std::strlen(id) + 1);
  conn.write(answer.data(), static_cast<unsigned>(answer.size()));

  char greeting[kMiniStringMax];
  const int64_t deadline = zyk::platform::net::deadline_after_ms(kGreetingMs);
  if (mini_get_string_until(sock, greeting, sizeof greeting, deadline) < 1) {
    vlog.always("error reading introduction %d\n", 0);
    return;
  }
  vlog.trace("HBQ: received message %s\n", zyk::rdv::printable(greeting).c_str());
  if (std::memcmp(greeting, kMiniCoordinatorIdentity, sizeof kMiniCoordinatorIdentity) != 0) {
    vlog.always("not the mini-coordinator\n");
    conn.Close();
    zyk::platform::sleep_ms(kFailurePauseMs);
    return;
  }
  tell_progress(progress, JOINWIRE_AT_WAITING);
  vlog.trace("HBQ: replied with %s\n", kMiniReceiverIdentity);
  vlog.trace("HBQ: replied with %s\n", id);

  const Key_check checked = check_keys(key, KeySide::viewer, conn);
  if (checked != Key_check::match) {
    if (checked == Key_check::mismatch) {
      vlog.always("not the right key\n");
      tell_progress(progress, JOINWIRE_AT_KEYS_DIFFER);
    }
    conn.Close();
    // A sender that hung up before it judged the key made room for another caller; the key was
    // not refused, so the viewer may call again soon.
    zyk::platform::sleep_ms(checked == Key_check::peer_closed ? kRetryMs : kFailurePauseMs);
    return;
  }
  tell_progress(progress, JOINWIRE_AT_PAIRED);
  if (callback) {
    callback(user, sock);
  } else {
    vlog.always("HBQ: new bridge function fails, address is NULL\n");
  }
  vlog.always("HBQ: receiver exiting\n");
}

}  // namespace

int joinwire_watched(const char* host, const char* nickname, const char* conference_id,
                     const char* conference_key, int port, JoinCallback callback, void* user,
                     int* progress) {
  if (!host) host = "";
  if (!nickname) nickname = "";
  if (!conference_id) conference_id = "";
  if (!conference_key) conference_key = "";
  tell_progress(progress, JOINWIRE_AT_CONNECTING);
  if (port == 0) {
    return join_through_coordinator(host, nickname, conference_id, conference_key, callback, user,
                                    progress);
  }
  join_mini_coordinator(host, conference_id, conference_key, port, callback, user, progress);
  return JOINWIRE_DONE;
}

int joinwire(const char* host, const char* nickname, const char* conference_id,
             const char* conference_key, int port, JoinCallback callback, void* user) {
  return joinwire_watched(host, nickname, conference_id, conference_key, port, callback, user,
                          nullptr);
}
