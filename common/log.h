// zyk::log: the one way library code writes a diagnostic. A file (or module) names one writer,
//
//   static const zyk::log vlog("sender.udp");
//
// and writes through it: vlog.always(...) for the lines the system always prints, vlog.trace(...)
// for verbose traces (HBQ_VERBOSE), vlog.warn(__LINE__, ...) for "WARNING: <file>:<line>: ..."
// lines, and vlog.every_second().warn(...) (or .always, .trace) for a line that can come once per
// frame, stripe or datagram: at most one a second per call site, the held-back count built in.
// Texts are written as they stand: no prefix, no newline added (warnings excepted, as above).
//
// Every line, of every writer and of the C functions in zyk_common.h, goes whole to one sink: the
// standard error stream of this library, unless a host or a test sets another.
#pragma once

#include <atomic>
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

  // One call site's limiter, from every_second().
  class paced {
   public:
    paced(const log& writer, Once_a_second& gate) : m_writer(writer), m_gate(gate) {}
    void always(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void trace(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    // As log::warn, but errno is not read: the line itself says what went wrong.
    void warn(int line, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

   private:
    const log& m_writer;
    Once_a_second& m_gate;
  };

  // Each call site (each place the expression is written) has a limiter of its own.
  template <class Site = decltype([] {})>
  paced every_second() const {
    static Once_a_second gate;
    return paced(*this, gate);
  }

  // True the first time this call site asks, in the whole process, from any thread.
  template <class Site = decltype([] {})>
  bool first_time() const {
    static std::atomic<bool> asked{false};
    return !asked.exchange(true, std::memory_order_relaxed);
  }

 private:
  const char* m_module;
  const char* m_file;
};

}  // namespace zyk
