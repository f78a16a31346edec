// SIGINT and SIGTERM ask a tool's main loop to end the way its watching time ending does (the
// figures printed, the last picture written).
#pragma once

// Before any thread starts.
void install_stop_signals();
// True once SIGINT or SIGTERM arrived; the main loop looks at it between its waits.
bool stop_requested();
