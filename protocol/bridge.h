// How a key-checked data connection leaves the rendezvous library, and the conference-key check
// that guards it.
//
// Sender side: the process-wide BridgeCallback (set_bridge_callback) is called with each data
// socket that passed the key check, on the data-port servicer thread (coordinator pairings) or on
// the mini coordinator's connection thread (single sign-on). Viewer side: the Caller's bridge
// thread (Caller::s_jrt_pt) calls the viewer's JoinCallback. Either way the library owns the
// socket and closes it after the callback returns.
//
// Caller members defined in protocol/bridge.cpp (declared in protocol/caller.h):
//   static int   Caller::s_bridge(int sock);        // stored BridgeCallback, 0 when none
//   void*        Caller::jrt_pt();                  // JoinCallback(user, peer socket); null
//   static ...   Caller::s_jrt_pt(void* caller);    // bridge-thread routine: jrt_pt, then
//                                                   // deletes and clears the peer Connection
//   int          Caller::compare_keys(Connection& data);  // own key; role 2 = sender side
// A started bridge thread must be waited for before its Caller is destroyed (on "Adios ", or by
// the destructor when the conversation ended without one).
#pragma once

#include <cstdint>

#include "platform/export.h"

class Caller;
class Connection;

// Serves one viewer on a connected, key-checked socket and returns when that service has ended.
// The result is not used; the socket stays the library's.
typedef int (*BridgeCallback)(int sock);

// Stores cb (or null) in the process-wide slot; the last call wins. Returns 0.
ZYK_API int set_bridge_callback(BridgeCallback cb);

// Calls the stored callback with sock and returns its result; 0 and no call when none is stored.
// Caller::s_bridge is this.
int call_bridge(int sock);
bool current_bridge_is_set();

// Which end of the data connection runs the key check. The viewer proves first.
enum class KeySide { sender, viewer };

// How a key check ended. peer_closed: on the viewer side only, the sender ended the connection
// before the viewer's proof went out, so it never judged the key (a sender says "no match" by
// closing after it has read that proof).
enum class Key_check { match, mismatch, peer_closed };

// Mutual proof that both ends hold the same conference key, without revealing it: nonces, then
// HMAC-SHA256 proofs under a key derived with PBKDF2 (once per process and key). Reads take exactly
// what the exchange needs, so the frame transport that follows on the socket loses nothing. One
// 10 s deadline from this side's first write bounds every read. A failed check prints
// "HBQ: keys do not match\n" (at most once a second, with a count of those held back), or
// "HBQ: the sender closed the connection during the key check\n" for peer_closed. A sender's peer
// that ends the connection without sending a byte offered no key: that is only traced. Nothing
// secret is ever traced.
Key_check check_keys(const char* key, KeySide side, Connection& data);
// The same check, printing nothing: for a caller that reports the outcome at its own pace.
Key_check check_keys_unreported(const char* key, KeySide side, Connection& data);
// check_keys as 1 for a match, 0 otherwise.
int compare_keys(const char* key, KeySide side, Connection& data);

// The sender's "Listen " action: starts a data-port servicer thread for the viewer named by
// cookie (the viewer's cookie at the coordinator, copied into the reports) on the port given as
// decimal text (at most 99 characters are kept). The servicer listens, reports "Listening " or
// "Port_In_Use " through sender, accepts the viewer (giving up after 60 s), checks the key and
// calls the bridge callback. Returns 0, or the system's error code when no thread could start
// (nothing is reported then).
int start_remoteseat_servicer(Caller* sender, uint32_t cookie, const char* port_text);

// Test hook: how long a servicer waits for its viewer (60 s) and pauses between its listen
// attempts (50 ms), for servicers started from now on. Fuzz targets shorten both, so that no
// input holds a port or a thread for long.
ZYK_EXPORT void set_servicer_timing(int accept_limit_ms, long listen_pause_ms);

// Blocks until every servicer started for sender has sent its report, after which none of them
// touches sender again. The sender's rendezvous thread calls it before destroying sender.
void wait_remoteseat_reports(Caller* sender);
