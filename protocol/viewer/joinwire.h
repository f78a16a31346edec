// joinwire: the one call through which a viewer joins a conference. Exported by zyk_protocol and,
// built from the same code, by libjoinwire.so on its own.
#pragma once

#include "platform/export.h"
#include "protocol/caller.h"  // JoinCallback

// Joins conference_id on the caller's thread and returns when the frame session has ended. port
// 0 goes through the coordinator on host (its configured port); any other port is a sender's mini
// coordinator on host (single sign-on). The key-checked data socket is handed to callback(user,
// sock) at most once; the library closes it after the callback returns. Always 0: the caller tells
// success by whether its callback ran.
ZYK_API int joinwire(const char* host, const char* nickname, const char* conference_id,
                     const char* conference_key, int port, JoinCallback callback, void* user);
