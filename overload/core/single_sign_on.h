// The capture's calls into single sign-on with the VNC server: the text that tells the server's
// viewers how to join this sender (overload/sso.h) and the request that asks the server to track
// a window (overload/track_window.h).
#pragma once

#include "overload/sso.h"
#include "overload/track_window.h"
