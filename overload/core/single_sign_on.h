// Single sign-on with the VNC server: the text that tells the server's viewers how to join this
// sender, and the request that asks the server to track a window.
//
// Seam: these are the capture's only calls into single sign-on; the bodies in single_sign_on.cpp
// are placeholders until the single-sign-on text and the extension socket are built.
#pragma once

#include <cstdint>

// Once per process, under the first-use lock, before the frame sender starts: builds the text
// and starts the mini coordinator. Returns the mini coordinator's port, 0 when none runs.
int setup_single_sign_on();
// The text with its terminating NUL ("" before setup_single_sign_on).
const char* single_sign_on_text();
// Asks the VNC server's extension to track window; true on success.
bool track_window(uint32_t window, int flag, const char* text, int text_length);
