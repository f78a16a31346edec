// The coordinator program's two loops: the accept loop of the main thread and the servicer that
// each accepted caller gets on a thread of its own.
#pragma once

class Admission;
class Caller;

// Serves one accepted caller to the end of its conversation: reader thread, handshake, entry into
// its conference, then its coordinator messages. Destroys the Caller.
void serve_caller(Caller* caller);

// One accepted socket: served on a thread of its own when admission lets its caller in, else
// closed at once. True when a servicer started.
bool serve_accepted(int sock, Admission& admission);

// Listens on the coordinator port (retrying every second) and accepts for ever.
[[noreturn]] void run_coordinator();
