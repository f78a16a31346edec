// Private log files (/tmp/colog<pid> and its siblings): never follows a link planted by someone
// else, never writes into a file that is not ours.
#pragma once

#include <cstdio>

namespace zyk::platform {

// Opens path write-only, created or truncated, mode 0600, without following a symbolic link, and
// keeps it only when it is a regular file owned by the effective user with one link. Otherwise -1,
// and *why_refused (when given) says why, in a static text.
int open_private_log(const char* path, const char** why_refused = nullptr);
// The same, as a stdio stream ("w"); nullptr on failure.
FILE* open_private_log_stream(const char* path, const char** why_refused = nullptr);

}  // namespace zyk::platform
