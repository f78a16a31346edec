// Runs one receiver session on bytes a sender would have written: the fuzz target's body, shared
// by the libFuzzer entry point and the seed replay test.
#pragma once

#include <cstddef>
#include <cstdint>

// drain: before the connection ends, wait (bounded) until the painter has painted what the
// session queued (packets of an ended session are dropped, and so would the paint code's
// coverage be). Only while the caller keeps a painter alive (receiver_keep_painter).
void run_receiver_session_on(const uint8_t* data, size_t size, bool drain = false);
// Keeps one painter reference for the rest of the process.
void receiver_keep_painter();
