// zyk::log: the one way library code writes a diagnostic. A file (or module) names one writer,
//
//   static const zyk::log vlog("sender.udp");
//
// and writes through it: vlog.always(...) for the lines the system always prints, vlog.trace(...)
// for verbose traces (HBQ_VERBOSE), vlog.warn(__LINE__, ...) for "WARNING: <file>:<line>: ..."
// lines, and vlog.every_second().warn(...) (or .always, .trace) for a line that can come once per
// frame, stripe or datagram: at most one a second per call site, the held-back count built in
// (vlog.every(std::chrono::seconds(10)) for another period).
// Texts are written as they stand: no prefix, no newline added (warnings excepted, as above).
//
// Every line, of every writer and of the C functions in zyk_common.h, goes whole to one sink: the
// standard error stream of this library, unless a host or a test sets another.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/zyk_common.h"

namespace zyk {

enum class log_level { always, trace, warning, error };

// Called with each line, one call at a time (under the print lock), from any thread. module is
// the writer's name ("" for the C functions); text is the whole line as printed.
using log_sink = void (*)(void* context, const char* module, log_level level,
                          std::string_view text);

// Sets the process's sink; nullptr restores the standard error stream. Returns nothing: a sink
// must stay callable until it is replaced.
ZYK_EXPORT void set_log_sink(log_sink sink, void* context);

// True when verbose traces are on (HBQ_VERBOSE set and not exactly "0" when the library loaded).
ZYK_EXPORT bool log_verbose();

class ZYK_EXPORT log {
 public:
  // file is where the writer is defined, the one its warnings name (clang 14's library has no
  // std::source_location; both compilers have the builtin).
  explicit constexpr log(const char* module, const char* file = __builtin_FILE())
      : m_module(module), m_file(file) {}

  const char* module() const { return m_module; }

  void always(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  // Verbose only; the arguments are not even formatted otherwise.
  void trace(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  // "WARNING: <file>:<line>: <text>", then ": <strerror(errno)>\n" when errno is set, else "\n".
  void warn(int line, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

  // A call site's state, found by where the call is written (file and line) in a table of the
  // process. Not a static of an inline function: clang 14 gives such a static the same name in
  // every file, so that two files' sites would share it. Two calls on one line share a site.
  struct site;

  // One call site's limiter, from every_second() or every().
  class paced {
   public:
    paced(const log& writer, site& place, int64_t period_ns)
        : m_writer(writer), m_site(place), m_period_ns(period_ns) {}
    void always(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void trace(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    // As log::warn, but errno is not read: the line itself says what went wrong.
    void warn(int line, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

   private:
    const log& m_writer;
    site& m_site;
    int64_t m_period_ns;
  };

  // Each call site (each line the expression is written on) has a limiter of its own.
  paced every_second(const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
    return every(std::chrono::seconds(1), file, line);
  }
  // At most one line per period from this call site.
  paced every(std::chrono::nanoseconds period, const char* file = __builtin_FILE(),
              int line = __builtin_LINE()) const;

  // True the first time this call site asks, in the whole process, from any thread.
  bool first_time(const char* file = __builtin_FILE(), int line = __builtin_LINE()) const;

 private:
  const char* m_module;
  const char* m_file;
};

}  // namespace zyk
