// The secret behind the conference-key check: K = PBKDF2-HMAC-SHA256(key, "HBQ-key-check-v1",
// 100000 iterations, 32 bytes), derived once per process and key. It lives in zyk_protocol only,
// so joinwire's copy of the key check shares the one cache of the process. The cache holds K and
// a digest of the key under a random value of the process, never the key itself.
#pragma once

#include <cstddef>

#include "platform/export.h"

namespace zyk::rdv {

constexpr size_t kKeySecretBytes = 32;

// Copies K for key into out. False when it cannot be derived (the check then fails).
ZYK_EXPORT bool key_check_secret(const char* key, unsigned char out[kKeySecretBytes]);

}  // namespace zyk::rdv
