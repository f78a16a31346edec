/*
 * Opens a log file and, before emptying it, checks on the open descriptor that it is a regular
 * file owned by the effective user with a single link. The stream form wraps that same descriptor
 * with fdopen, so both forms share the checks and the refusal texts.
 */
#include "platform/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zyk::platform {

// The file is truncated only after the checks, so a file that is not ours is never emptied.
int open_private_log(const char* path, const char** why_refused) {
  // O_NOFOLLOW makes a symbolic link at path fail the open instead of being followed. Without
  // O_TRUNC, an existing file keeps its contents until the checks pass.
  int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  const char* why = nullptr;
  if (fd < 0) {
    why = strerror(errno);
  } else {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      why = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
      why = "not a regular file";
    } else if (st.st_uid != geteuid()) {
      why = "owned by another user";
    } else if (st.st_nlink != 1) {
      why = "has other links";
    } else if (ftruncate(fd, 0) != 0) {
      why = strerror(errno);
    }
    if (why) {
      close(fd);
      fd = -1;
    }
  }
  if (why_refused) *why_refused = why;
  return fd;
}

FILE* open_private_log_stream(const char* path, const char** why_refused) {
  int fd = open_private_log(path, why_refused);
  if (fd < 0) return nullptr;
  FILE* stream = fdopen(fd, "w");
  if (!stream) {
    if (why_refused) *why_refused = strerror(errno);
    close(fd);
  }
  return stream;
}

}  // namespace zyk::platform
