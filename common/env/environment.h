// Locked access to the process environment, inside zyk_common.
#pragma once

#include <optional>
#include <string>

namespace zyk::env {

// A copy of the value of key; nullopt when it is not set.
std::optional<std::string> lookup(const char* key);
// setenv(key, value, overwrite): 0 on success, -1 on failure.
int put(const char* key, const char* value, bool overwrite);

}  // namespace zyk::env
