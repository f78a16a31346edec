// zyk_common: reading a secret setting, apart from the other getters (common/zyk_common.h).
#pragma once

#include "platform/export.h"

// A secret (HBQ_CONFERENCE_KEY): 1 with the value in buf; 0 when it cannot be used as given (too
// long for buf, missing), with buf empty and one error naming the key, never its value. No
// default ever stands in for a secret, also not in the forgiving form: the caller keeps closed
// what the key guards. In the fatal form the process ends as for any setting. zyk_env_get_string
// reads a secret this way too (buf empty when it cannot be used); callers that guard something
// with it must use this one and look at the result.
ZYK_API int zyk_env_get_secret(const char* key, char* buf, unsigned size);
