#include "receiver/engine/diag.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "common/zyk_common.h"
#include "platform/clock.h"

void rate_limited_warning::warn(const char* source, int line, const char* fmt, ...) {
  const int64_t now = zyk::platform::monotonic_ticks();
  int64_t last = m_last_ns.load(std::memory_order_relaxed);
  if (now - last < zyk::platform::kTicksPerSecond ||
      !m_last_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    m_suppressed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  char text[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  const int left_out = m_suppressed.exchange(0, std::memory_order_relaxed);
  errno = 0;
  if (left_out > 0) {
    zyk_warning(source, line, "%s (%d more since the last report)", text, left_out);
  } else {
    zyk_warning(source, line, "%s", text);
  }
}

void free_checked(void* p, const char* message) {
  errno = 0;
  std::free(p);
  if (errno != 0) std::fputs(message, stderr);
}
