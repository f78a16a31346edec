// X errors never end remoteseat: they are reported (at most one line a second, with a count of
// those left out) and the request that caused them simply had no effect.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

namespace remoteseat {

// Installs the process's X error handler (once; later calls do nothing).
void install_x_error_handler();
// X errors seen since the process started (tests).
int64_t x_error_count();

// While one lives on the thread, errors are counted but not printed: for requests that are
// expected to fail (attaching shared memory to a server on another machine).
class quiet_x_errors {
 public:
  quiet_x_errors();
  ~quiet_x_errors();
  quiet_x_errors(const quiet_x_errors&) = delete;
  quiet_x_errors& operator=(const quiet_x_errors&) = delete;
};

}  // namespace remoteseat
