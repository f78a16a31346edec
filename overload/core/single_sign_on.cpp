#include "overload/core/single_sign_on.h"

// Placeholders: no mini coordinator, no extension. The sender then joins the coordinator, and
// every tracking request fails (reported once per window by the capture).
int setup_single_sign_on() { return 0; }

const char* single_sign_on_text() { return ""; }

bool track_window(uint32_t, int, const char*, int) { return false; }
