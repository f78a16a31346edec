// Test seam: with ZYK_TEST_BRIDGE_FD naming an inherited, connected TCP socket, the frame sender
// serves one receiver on it as if the rendezvous had paired it (end-to-end tests of unchanged GL
// programs pair this way, without a coordinator). Without the variable nothing happens.
#pragma once

// Called once, right after the frame sender started.
void start_test_bridge();
// From the call until its receiver is gone: the receiver is being set up or served.
bool test_bridge_serving();
