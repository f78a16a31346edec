/*
 * Turns how a join ended into the one line remoteseat ends with, testing causes in a fixed order
 * so the first that applies wins: paired, keys differing, no coordinator reached, stopped before
 * joinwire returned, joinwire's no-sender result, and otherwise a pairing with no sender.
 */
#include "remoteseat/join_outcome.h"

#include "protocol/viewer/joinwire.h"

namespace remoteseat {

std::string no_session_line(const join_outcome& o) {
  if (o.paired || o.progress == JOINWIRE_AT_PAIRED) return "";
  const std::string no = "remoteseat: no session: ";
  // Tested before returned, so differing keys are told whether or not joinwire has returned.
  if (o.progress == JOINWIRE_AT_KEYS_DIFFER) {
    return no + "the keys did not match (this viewer's conference key is not the sender's)\n";
  }
  if (o.progress == JOINWIRE_AT_CONNECTING) {
    return no + "no coordinator reached on host " + o.host + " port " + std::to_string(o.port) +
           "\n";
  }
  if (!o.returned) {
    return no + "stopped while waiting for a sender of conference " + o.conference_id + "\n";
  }
  if (o.result == JOINWIRE_NO_SENDER) {
    return no + "no sender of this conference came before the coordinator stopped keeping this "
                "viewer waiting\n";
  }
  return no + "the coordinator paired this viewer with no sender (a wrong conference or host; "
              "see the messages above)\n";
}

std::string undecodable_line(int64_t painted, int64_t undecodable) {
  // Failures count only when no frame was painted: painted 3 with 7 failed gives no line.
  if (painted > 0 || undecodable <= 0) return "";
  return "remoteseat: nothing could be decoded (stripes or tiles that failed: " +
         std::to_string(undecodable) + ")\n";
}

}  // namespace remoteseat
