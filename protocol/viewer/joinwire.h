// joinwire: the one call through which a viewer joins a conference. Exported by zyk_protocol and,
// built from the same code, by libjoinwire.so on its own.
#pragma once

#include "platform/export.h"
#include "protocol/caller.h"  // JoinCallback

// What joinwire returns. Whether a session came about the caller tells by whether its callback
// ran.
enum : int {
  JOINWIRE_DONE = 0,  // the join ran its course (a sender was named, or a mini coordinator used)
  // The coordinator ended the conversation before it named any sender of the conference: it
  // stops keeping a viewer waiting unpaired after a while (5 minutes), and when it is full.
  JOINWIRE_NO_SENDER = 1,
};

// How far a join has got, for a caller that has to say why no session came about.
enum : int {
  JOINWIRE_AT_CONNECTING = 0,   // no coordinator (or sender's mini coordinator) has answered yet
  JOINWIRE_AT_WAITING = 1,      // it answered; no sender's key check has ended yet
  JOINWIRE_AT_KEYS_DIFFER = 2,  // a sender was reached and the keys did not match
  JOINWIRE_AT_PAIRED = 3,       // the keys matched: the data socket went to the callback
};

// Joins conference_id on the caller's thread and returns when the frame session has ended. port
// 0 goes through the coordinator on host (its configured port); any other port is a sender's mini
// coordinator on host (single sign-on). The key-checked data socket is handed to callback(user,
// sock) at most once; the library closes it after the callback returns. Returns JOINWIRE_DONE or
// JOINWIRE_NO_SENDER.
ZYK_API int joinwire(const char* host, const char* nickname, const char* conference_id,
                     const char* conference_key, int port, JoinCallback callback, void* user);
// joinwire that also keeps *progress at how far the join got (a JOINWIRE_AT_ value, set to
// JOINWIRE_AT_CONNECTING first), while it runs: stored atomically, so that another thread may
// read it at any time (__atomic_load_n, or std::atomic_ref in C++). progress may be null.
ZYK_API int joinwire_watched(const char* host, const char* nickname, const char* conference_id,
                             const char* conference_key, int port, JoinCallback callback,
                             void* user, int* progress);
