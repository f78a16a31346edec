#include "coordinator/servicer.h"


#include <cstdio>
#include <string>

#include "common/log.h"
#include "common/zyk_common.h"
#include "coordinator/admission.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "protocol/activelist.h"
#include "protocol/caller.h"
#include "protocol/callerlist.h"
#include "protocol/globals.h"
#include "protocol/messages.h"
#include "protocol/shared_place.h"

static const zyk::log vlog("coordinator.servicer");

namespace {

constexpr int kBacklog = 1000;
constexpr long kListenRetryMs = 1000;

// Only a sender or a viewer that named a conference is served, and a sender only from this host
// (senders join on "localhost"); anyone else could otherwise hold or spoil a conference.
bool admissible(Caller& caller) {
  if (caller.role() != kSender && caller.role() != kRemoteseat) {
    vlog.trace("ending the service of a caller of role %d\n", caller.role());
    return false;
  }
  if (caller.conf_id().empty()) {
    vlog.trace("ending the service of a caller without a conference ID\n");
    return false;
  }
  if (caller.is_sender() && !zyk::place::is_loopback(caller.peer_origin().address)) {
    vlog.trace("ending the service of a sender that is not on this host\n");
    return false;
  }
  return true;
}

void end_service(Caller* caller) {
  delete caller;
  g_logmsg.line("exiting listener servicer thread... up to conference thread now? or (end of file)");
  vlog.trace(
      "exiting listener intial servicer thread ... up to conference thread now? or (end of "
      "file)\n");
}

}  // namespace

void serve_caller(Caller* caller) {
  caller->startreadthread();
  vlog.trace("accept: coordinator about to negotiate\n");
  const int negotiated = caller->negotiate(1, kCoordinator, kAnyCaller);
  vlog.trace("accept: coordinator negotiation complete result = %d\n", negotiated);
  g_logmsg.line("listener initial protocol done success =  ", negotiated);
  if (!negotiated || !admissible(*caller)) return end_service(caller);

  if (!caller->add()) {
    g_logmsg.line("rejecting caller ", cookie_token(caller->cookie()));
    vlog.every_second().always(" conference listener/servicer thread rejecting caller\n");
    caller->formulate(kRejectedSender, caller, nullptr);
    return end_service(caller);
  }
  // Once per connection, so at a crowd's pace: let through once a second with a count. The log
  // file, when asked for, keeps every caller's line.
  vlog.every_second().always(" adding caller and entering process loop\n");
  g_logmsg.line("adding caller ", cookie_token(caller->cookie()), " and entering procesing loop");
  while (caller->process() == 1) {
  }
  end_service(caller);
}

bool serve_accepted(int sock, Admission& admission) {
  Peer_origin peer;
  if (!peer_origin_of(sock, &peer)) {
    zyk::platform::net::close_socket(sock);  // gone before it could be served
    return false;
  }
  Admission::Ticket place = admission.admit(origin_key(peer));
  if (!place) {
    zyk::platform::net::close_socket(sock);
    return false;
  }
  Caller* caller = new Caller(sock, peer);
  caller->set_place(place);
  place->cookie.store(caller->cookie());
  if (!zyk::platform::start_detached([caller, place, &admission] {
        serve_caller(caller);
        admission.release(place);
      })) {
    delete caller;
    admission.release(place);
    return false;
  }
  return true;
}

void run_coordinator() {
  char value[8];
  if (zyk_env_lookup("HBQ_WRITE_LOG", value, sizeof value) >= 0) g_logmsg.open_for_process("/tmp/colog");

  Caller listener;
  g_logmsg.line("standalone coordinator here");
  vlog.always("HBQ:Coordinator\n");
  const int port = Caller::coord_port();
  while (listener.listen(port, kBacklog, 0) <= 0) {
    g_logmsg.line("coordinator listen returns zero or negative");
    zyk::platform::sleep_ms(kListenRetryMs);
  }
  g_logmsg.line("coordinator listening on ", port);

  while (true) {
    const int sock = listener.accept(0);
    g_logmsg.line("coordinator has caller on ", sock);
    if (sock <= 0) {
      zyk::platform::sleep_ms(10);  // a failing accept (no descriptors left) must not spin
      continue;
    }
    serve_accepted(sock, coordinator_admission());
  }
}
