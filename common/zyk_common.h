// zyk_common: settings from the environment, diagnostics, message boxes, and the high-resolution
// timer with its pacing wait. Every deliverable but the codec library loads it; it is the one
// place where diagnostics are written (all of them to its standard error stream).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/export.h"

// ---- Settings ---------------------------------------------------------------------------------
// A reader stores a default for each key first (an existing value wins; an empty default is
// stored as "<null>"), then reads each key with the getter of its type. The store is the process
// environment, so a default stored by one module is seen by every module of the process. A value
// a getter cannot read (missing key, malformed or out-of-range number, string too long for the
// buffer) prints one warning per key, naming the key and its default, and the getter returns the
// default; in our own programs, after zyk_env_fatal_errors(1), it ends the process through
// zyk_error instead. Callers pass 80-byte string buffers.

// 0 when stored or already present, -1 when the entry cannot be built or stored.
ZYK_API int zyk_env_set_default(const char* key, const char* value);
// 1 when the value begins with '1', else 0.
ZYK_API int zyk_env_get_bool(const char* key);
// The value as a 32-bit signed integer (decimal, 0x hexadecimal or 0 octal).
ZYK_API int zyk_env_get_int(const char* key);
// The value as a double; characters after the number are ignored.
ZYK_API double zyk_env_get_double(const char* key);
// Copies the value ("<null>" reads as empty) into buf and returns buf.
ZYK_API char* zyk_env_get_string(const char* key, char* buf, unsigned size);
// A reading of one key with its default: zyk_env_set_default(key, def), then the getter above.
ZYK_API int zyk_env_bool_or(const char* key, const char* def);
ZYK_API int zyk_env_int_or(const char* key, const char* def);
ZYK_API double zyk_env_double_or(const char* key, const char* def);
ZYK_API char* zyk_env_string_or(const char* key, const char* def, char* buf, unsigned size);

// The libraries run inside programs that are not ours (the interceptor in the application, the
// plug-in in a VNC viewer), which a setting must never end: so the forgiving form is the default.
// Our own programs (coordinator, remoteseat, tools) call zyk_env_fatal_errors(1) first in main.
ZYK_API void zyk_env_fatal_errors(int fatal);
// A value of key that its reader cannot use (read, but outside what the reader accepts): in the
// fatal form zyk_error(source, position, fmt, ...); otherwise the same message as one warning per
// key naming the key's default, and the call returns; the caller then uses that default.
ZYK_API void zyk_env_refuse(const char* source, int position, const char* key, const char* fmt,
                            ...) __attribute__((format(printf, 4, 5)));

// Direct environment access for the few keys read without the getters (HBQ_WRITE_LOG, HBQ_PORT,
// ...). The environment is only safe to read while nobody writes it, so every read and write of
// the system goes through these, under one process-wide lock.
// Copies the value of key into buf (truncated to size - 1 characters, always terminated when
// size > 0) and returns its full length; -1 when the key is not set (buf then holds "").
ZYK_API int zyk_env_lookup(const char* key, char* buf, unsigned size);
// Sets key to value; an existing value is kept unless overwrite is non-zero. 0 on success, -1 on
// failure.
ZYK_API int zyk_env_put(const char* key, const char* value, int overwrite);

// ---- Diagnostics ------------------------------------------------------------------------------
// zyk_inform: verbose-only trace (HBQ_VERBOSE set and not exactly "0" when the library loaded).
// Writes the text as it is (no prefix, no newline) under the print lock, so one call's output is
// never interleaved with another's. A stream on descriptor 2 is replaced by this library's
// standard error stream. Returns the characters written, 0 when nothing was written.
ZYK_API int zyk_inform(FILE* stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// "WARNING: <source>:<position>: <message>", then ": <strerror(errno)>\n" when errno is set,
// else "\n".
ZYK_API void zyk_warning(const char* source, int position, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// As zyk_warning with "ERROR: ", then the process exits with status 1.
ZYK_API void zyk_error(const char* source, int position, const char* fmt, ...)
    __attribute__((noreturn, format(printf, 3, 4)));
// The message box "HBQ notification" (at most 511 characters of text). It never blocks here:
// "HBQ notification: <text>" goes to the standard error stream and the result is the OK button.
ZYK_API int zyk_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// zyk_msg("%s: %s\n", text, description of the calling thread's last error), which on Linux is
// errno's. The exported name is the one the other modules call, kept as it stands.
ZYK_API void Report_GetLastError(const char* text);
// Accept anything and print nothing.
ZYK_API void zyk_log(const char* fmt, ...);
ZYK_API void zyk_log_dbg(const char* fmt, ...);
ZYK_API void zyk_glGetError_check(const char* where, ...);

// The OK button: what zyk_msg returns.
constexpr int ZYK_MSG_OK = 1;

// At most one line a second, for a message that can come once per frame, stripe or datagram: a
// static instance per message, safe from any thread. A line printed after others were held back
// ends with " (N more held back)" before its newline.
class ZYK_EXPORT Once_a_second {
 public:
  // True when a line may be printed now; *held_back then holds the lines held back since the
  // last one printed. False (and one more held back) otherwise.
  bool due(int* held_back);
  // The formatted text on the standard error stream, when due.
  void print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // zyk_inform(stderr, ...) (verbose only), when due.
  void inform(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // zyk_warning(source, position, ...), when due.
  void warn(const char* source, int position, const char* fmt, ...)
      __attribute__((format(printf, 4, 5)));

 private:
  std::atomic<int64_t> m_last_ns{INT64_MIN / 2};
  std::atomic<int> m_held_back{0};
};

// ---- High-resolution timer and pacing wait ----------------------------------------------------
// An interval timer on the monotonic clock (ticks of 1 ns, frequency 1e9). Used by one thread at
// a time; callers call start() before the first measurement or wait. Intervals of zero or fewer
// ticks read as one second more (a zero interval reads about 1000 ms, not 0).
class ZYK_EXPORT Timer_hires {
 public:
  Timer_hires();
  ~Timer_hires();
  Timer_hires(const Timer_hires& other) = default;
  Timer_hires& operator=(const Timer_hires& other);

  void start();
  void stop();
  void get_time(int64_t* now);
  int64_t get_frequency();
  int64_t get_delta_count();
  int64_t get_delta_milli();
  int64_t get_delta_micro();
  int64_t elapsed_millisecs(int64_t t0, int64_t t1);
  int64_t elapsed_microsecs(int64_t t0, int64_t t1);
  // Ticks in ms milliseconds.
  int64_t get_counts_per_milli(int64_t ms);
  // Busy-waits until us microseconds have passed since start, then restarts; returns the
  // overshoot (zero or negative).
  int return_after_interval_micro(int us);

 protected:
  int64_t m_start = 0;
  int64_t m_stop = 0;
  int64_t m_frequency;
  int64_t m_counts_per_milli;
  int64_t m_counts_per_micro;
};

// Pacing: wait(ms) returns ms after the previous wait returned (time the caller spent in between
// is subtracted), sleeping while the deadline is far and spinning the last 17 ms at raised
// priority. Returns the wait needed at entry: positive when it waited, zero or negative when the
// caller was already that late.
class ZYK_EXPORT Sleep_spin : public Timer_hires {
 public:
  Sleep_spin();
  ~Sleep_spin();
  Sleep_spin(const Sleep_spin& other) = default;
  Sleep_spin& operator=(const Sleep_spin& other);

  int wait(int ms);
  // Spins until us microseconds have passed since its own start; returns the overshoot.
  int spin_micro(int us);
};
