// Diagnostics: verbose traces, warnings, fatal errors and message boxes. Everything goes to this
// library's standard error stream.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/env/environment.h"
#include "common/zyk_common.h"
#include "platform/clock.h"
#include "platform/msgbox.h"

namespace {

// Fixed at load, read by every thread afterwards.
int g_verbose = 0;

// Serialises zyk_inform calls. Statically initialised and never destroyed, so a trace from a
// thread that runs while the process exits still finds it.
pthread_mutex_t g_print_lock = PTHREAD_MUTEX_INITIALIZER;

constexpr const char* kMessageBoxCaption = "HBQ notification";
constexpr size_t kMessageBoxBytes = 512;

// Any value but exactly "0" turns verbose output on; the level is the value's leading integer,
// at least 1.
__attribute__((constructor)) void read_verbose_setting() {
  std::optional<std::string> value = zyk::env::lookup("HBQ_VERBOSE");
  if (!value || *value == "0") return;
  long level = strtol(value->c_str(), nullptr, 10);
  g_verbose = level < 1 ? 1 : (level > 0x7fffffff ? 0x7fffffff : static_cast<int>(level));
  fputs("*********HBQ_VERBOSE is SET***********\n", stderr);
}

// "<prefix><source>:<position>: <message>" and the error text of error, as one unbroken line.
void report(const char* prefix, const char* source, int position, const char* fmt, va_list args,
            int error) {
  flockfile(stderr);
  fprintf(stderr, "%s%s:%d: ", prefix, source ? source : "", position);
  vfprintf(stderr, fmt, args);
  if (error != 0) {
    char text[256];
    fprintf(stderr, ": %s\n", strerror_r(error, text, sizeof text));
  } else {
    fputc('\n', stderr);
  }
  funlockfile(stderr);
}

}  // namespace

ZYK_API int zyk_inform(FILE* stream, const char* fmt, ...) {
  pthread_mutex_lock(&g_print_lock);
  int written = 0;
  if (g_verbose != 0 && stream != nullptr) {
    if (fileno(stream) == STDERR_FILENO) stream = stderr;
    va_list args;
    va_start(args, fmt);
    written = vfprintf(stream, fmt, args);
    va_end(args);
    if (written < 0) written = 0;
  }
  pthread_mutex_unlock(&g_print_lock);
  return written;
}

ZYK_API void zyk_warning(const char* source, int position, const char* fmt, ...) {
  int error = errno;
  va_list args;
  va_start(args, fmt);
  report("WARNING: ", source, position, fmt, args, error);
  va_end(args);
}

ZYK_API void zyk_error(const char* source, int position, const char* fmt, ...) {
  int error = errno;
  va_list args;
  va_start(args, fmt);
  report("ERROR: ", source, position, fmt, args, error);
  va_end(args);
  exit(1);
}

ZYK_API int zyk_msg(const char* fmt, ...) {
  // Longer texts are cut at 511 characters, as the box would show them.
  char text[kMessageBoxBytes];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  zyk::platform::message_box(kMessageBoxCaption, text);
  return ZYK_MSG_OK;
}

ZYK_API void Report_GetLastError(const char* text) {
  int error = errno;
  char description[256];
  zyk_msg("%s: %s\n", text ? text : "", strerror_r(error, description, sizeof description));
}

ZYK_API void zyk_log(const char*, ...) {}
ZYK_API void zyk_log_dbg(const char*, ...) {}
ZYK_API void zyk_glGetError_check(const char*, ...) {}

bool Once_a_second::due(int* held_back) {
  const int64_t now = zyk::platform::monotonic_ticks();
  int64_t last = m_last_ns.load(std::memory_order_relaxed);
  if (now - last < zyk::platform::kTicksPerSecond ||
      !m_last_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    m_held_back.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const int n = m_held_back.exchange(0, std::memory_order_relaxed);
  if (held_back) *held_back = n;
  return true;
}

namespace {

// The text with " (N more held back)" before its trailing newline, when N > 0.
std::string with_held_back(const char* fmt, va_list args, int held_back) {
  char text[1024];
  vsnprintf(text, sizeof text, fmt, args);
  std::string line = text;
  if (held_back <= 0) return line;
  const bool newline = !line.empty() && line.back() == '\n';
  if (newline) line.pop_back();
  line += " (" + std::to_string(held_back) + " more held back)";
  if (newline) line += '\n';
  return line;
}

}  // namespace

void Once_a_second::print(const char* fmt, ...) {
  int held_back = 0;
  if (!due(&held_back)) return;
  va_list args;
  va_start(args, fmt);
  const std::string line = with_held_back(fmt, args, held_back);
  va_end(args);
  fputs(line.c_str(), stderr);
}

void Once_a_second::inform(const char* fmt, ...) {
  if (g_verbose == 0) return;  // nothing to limit, and nothing counted as held back
  int held_back = 0;
  if (!due(&held_back)) return;
  va_list args;
  va_start(args, fmt);
  const std::string line = with_held_back(fmt, args, held_back);
  va_end(args);
  zyk_inform(stderr, "%s", line.c_str());
}

void Once_a_second::warn(const char* source, int position, const char* fmt, ...) {
  int held_back = 0;
  if (!due(&held_back)) return;
  va_list args;
  va_start(args, fmt);
  const std::string line = with_held_back(fmt, args, held_back);
  va_end(args);
  errno = 0;  // the line says what went wrong; an error number left from elsewhere would not
  zyk_warning(source, position, "%s", line.c_str());
}
