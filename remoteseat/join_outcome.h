// Why a join of remoteseat's came to no session, in the words it ends with.
#pragma once

#include <cstdint>
#include <string>

namespace remoteseat {

struct join_outcome {
  bool paired = false;   // the key-checked socket went to the receiver
  bool returned = false;  // joinwire returned (else a signal ended the wait)
  int result = 0;         // joinwire's result, once returned
  int progress = 0;       // a JOINWIRE_AT_ value
  std::string host;
  int port = 0;  // the coordinator's
  std::string conference_id;
};

// The line remoteseat ends with when no pairing came about; empty when one did.
std::string no_session_line(const join_outcome& o);

// The line remoteseat ends with when a session painted no frame and stripes or tiles of it failed
// to decode; empty otherwise. Decided by the failures themselves: a frame whose end never reached
// the painter (the sender went first) counts as neither painted nor damaged.
std::string undecodable_line(int64_t painted, int64_t undecodable);

}  // namespace remoteseat
