// The dashboard link: one thread that connects to a local control program (127.0.0.1 at
// HBQ_PORT) and applies its 2-byte commands (opcode, value) to the live settings. Every failure
// ends only the thread; it is never restarted.
#pragma once

// Starts the link thread; the last step of start-up.
void start_dashboard_link();
// In a forked child: closes the inherited link socket (the parent keeps its own).
void dashboard_link_forked_child();
