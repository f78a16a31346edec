// remoteseat: joins one conference through the coordinator as a viewer and paints the sender's
// frames straight into the VNC viewer's window (or, without VNC, into the local window tagged
// with the application window's id).
//
//   remoteseat <host> <conferenceID> <conferenceKey> <nickname>
//
// All arguments are optional (defaults: localhost, conf123, HBQ_CONFERENCE_KEY, the host); set
// HBQ_CONFERENCE_KEY to keep the key off the command line. Exit status 0 after the session.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "common/zyk_common.h"
#include "jrt/libjrt/codecs.h"
#include "receiver/engine/backend.h"
#include "receiver/engine/receiver.h"
#include "remoteseat/command_line.h"
#include "remoteseat/jrt_srvr.h"
#include "remoteseat/x11_backend.h"
#include "remoteseat/x_errors.h"

int main(int argc, char** argv) {
  // First: the key argument leaves the argument list before anything else runs.
  const remoteseat::join_args args = remoteseat::parse_command_line(argc, argv);
  zyk_inform(stderr, "%s", remoteseat::kUsage);
  zyk_inform(stderr, "%s", remoteseat::kKeyHint);

  remoteseat::install_x_error_handler();
  receiver_set_window_backend(&remoteseat::x11_window_backend);
  // A codec library missing here is a local fault: the viewer cannot show anything.
  receiver_set_codec_failure(jrt_load_failure::exit_process);

  // Never destroyed: the rendezvous library's threads may still use it while the process exits.
  auto* server = new Jrt_srvr;
  server->run(args.host.c_str(), args.nickname.c_str(), args.conference_id.c_str(),
              args.key.c_str());
  zyk_inform(stderr, "remoteseat exiting\n");
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
