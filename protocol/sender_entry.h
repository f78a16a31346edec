// The sender's rendezvous thread: joins the coordinator on this host as the sender of one
// conference and serves its requests. Each paired viewer gets a data-port servicer thread that
// hands the key-checked socket to the bridge callback (protocol/bridge.h). The thread runs inside
// the application: nothing the coordinator does ends it or the process. When the coordinator
// turns the sender away (its conference ID is taken) or its connection ends (a coordinator
// restarted), the sender joins again after a pause that grows while joins keep failing.
#pragma once

#include "platform/export.h"

// The thread argument. The caller keeps both texts alive for the life of the process: every
// later join and every pairing checks the key (the interceptor's key lives in jrt_config). Each
// coordinator connection holds a copy of its own, wiped when the connection's Caller goes.
struct SenderArgs {
  const char* conference_id;
  const char* conference_key;
};

// Thread routine (Thread_routine form); arg is a SenderArgs*. Returns 0, only after
// stop_senders(). A sender refused for a duplicate conference ID prints why and tries the same ID
// again later, unless HBQ_UNIQIFY_CONFERENCE_ID is exactly "1": then it tries "<ID>_1" ...
// "<ID>_999" at once, and only after all of them were refused starts over after a pause.
ZYK_API int sender(void* arg);

// Pauses before joining again: first_ms after a join that ended, doubling with every further join
// that ends (or is refused) up to max_ms; a registration that lasted steady_ms starts again from
// first_ms. An unreachable coordinator is still tried every second.
struct Sender_rejoin {
  long first_ms = 1000;
  long max_ms = 60000;
  long steady_ms = 60000;
};
// Test hooks: other pauses from the next one on; and an end to every sender thread of the process
// (their connections are hung up, their threads return at once).
ZYK_API void set_sender_rejoin(const Sender_rejoin& timing);
ZYK_API void stop_senders();
