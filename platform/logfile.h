// Private log files (/tmp/colog<pid> and its siblings): never follows a link planted by someone
// else, never writes into a file that is not ours.
#pragma once

#include <cstdio>

namespace zyk::platform {

// Opens path write-only, created or truncated, mode 0600, without following a symbolic link, and
// keeps it only when it is a regular file owned by the effective user with one link. Otherwise
// one warning line on the standard error stream and -1 (nothing is logged).
int open_private_log(const char* path);
// The same, as a stdio stream ("w"); nullptr on failure.
FILE* open_private_log_stream(const char* path);

}  // namespace zyk::platform
