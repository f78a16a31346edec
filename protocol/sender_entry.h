// The sender's rendezvous thread: joins the coordinator on this host as the sender of one
// conference and serves its requests for as long as the coordinator connection lives. Each paired
// viewer gets a data-port servicer thread that hands the key-checked socket to the bridge
// callback (protocol/bridge.h).
#pragma once

#include "platform/export.h"

// The thread argument. The caller keeps both texts alive for the life of the process.
struct SenderArgs {
  const char* conference_id;
  const char* conference_key;
};

// Thread routine (Thread_routine form); arg is a SenderArgs*. Returns 0. A sender refused for a
// duplicate conference ID ends the process with status -1, unless HBQ_UNIQIFY_CONFERENCE_ID is
// exactly "1": then it retries as "<ID>_1" ... "<ID>_999".
ZYK_API int sender(void* arg);
