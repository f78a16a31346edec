// The mini coordinator: a sender's in-process listener (ports 7300 to 7400) that admits viewers of
// its one conference directly, for single sign-on. Handshake, in wire order, every string with its
// NUL and no length fields: mini coordinator "HBQ 1.3 Mini Coordinator"; viewer "HBQ 1.3
// Receiver", then the conference ID; then the key check (protocol/bridge.h).
#pragma once

#include <cstdint>

#include "platform/export.h"

// Identity strings of the two ends.
inline constexpr char kMiniCoordinatorIdentity[] = "HBQ 1.3 Mini Coordinator";
inline constexpr char kMiniReceiverIdentity[] = "HBQ 1.3 Receiver";

// Longest string either side reads, its NUL included.
inline constexpr int kMiniStringMax = 256;

// Starts the mini coordinator for authstring ("<ID part>:<key>", without the port part; a leading
// "SingleSignOn" of the ID part is not part of the expected conference ID). Returns the port it
// listens on (7300 to 7400), 0 when none of them can be listened on. Once it runs, later calls
// return the same port and keep the first authstring.
ZYK_API int run_mini_coordinator(const char* authstring);

// Reads one NUL-terminated string, a byte at a time, into buf (max bytes, NUL included). Returns
// the bytes stored with the NUL; max when the string was cut (the rest stays unread); -1 when the
// connection failed or closed first.
ZYK_API int mini_get_string(int sock, char* buf, int max);
// The same, failing with -1 once the monotonic deadline (nanoseconds) has passed.
ZYK_API int mini_get_string_until(int sock, char* buf, int max, int64_t deadline_ns);

// Test hook: the graces of the places rule (protocol/mini_places.h) from now on, 2 s from the
// greeting and 3 s from naming the conference unless set; 0 restores a default.
ZYK_EXPORT void set_mini_place_graces(int64_t greeting_ms, int64_t proof_ms);
// Test hook: forgets every source's failures and the ages of callers gone, as a process that has
// just started its mini coordinator would have none.
ZYK_EXPORT void forget_mini_caller_history();
