// The coordinator program's two loops: the accept loop of the main thread and the servicer that
// each accepted caller gets on a thread of its own.
#pragma once

class Caller;

// Serves one accepted caller to the end of its conversation: reader thread, handshake, entry into
// its conference, then its coordinator messages. Destroys the Caller.
void serve_caller(Caller* caller);

// Listens on the coordinator port (retrying every second) and accepts for ever.
[[noreturn]] void run_coordinator();
