// Diagnostics: verbose traces, warnings, fatal errors and message boxes, and the writers of
// log.h. Every line goes whole to the sink: this library's standard error stream unless set.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/env/environment.h"
#include "common/log.h"
#include "common/zyk_common.h"
#include "platform/clock.h"

namespace {

// Fixed at load, read by every thread afterwards.
int g_verbose = 0;

// Serialises the sink's calls, so one line is never interleaved with another. Statically
// initialised and never destroyed, so a trace from a thread that runs while the process exits
// still finds it.
pthread_mutex_t g_print_lock = PTHREAD_MUTEX_INITIALIZER;

constexpr const char* kMessageBoxCaption = "HBQ notification";
constexpr size_t kMessageBoxBytes = 512;

// The text of fmt and args.
std::string formatted(const char* fmt, va_list args) {
  char small[512];
  va_list again;
  va_copy(again, args);
  const int n = vsnprintf(small, sizeof small, fmt, args);
  std::string text;
  if (n < 0) {
    text = "";
  } else if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    text.resize(static_cast<size_t>(n) + 1);
    vsnprintf(text.data(), text.size(), fmt, again);
    text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return text;
}

zyk::log_sink g_sink = nullptr;  // under g_print_lock; nullptr is the standard error stream
void* g_sink_context = nullptr;

void emit(const char* module, zyk::log_level level, const std::string& text) {
  pthread_mutex_lock(&g_print_lock);
  if (g_sink != nullptr) {
    g_sink(g_sink_context, module, level, text);
  } else {
    fwrite(text.data(), 1, text.size(), stderr);
  }
  pthread_mutex_unlock(&g_print_lock);
}

// Any value but exactly "0" turns verbose output on; the level is the value's leading integer,
// at least 1.
__attribute__((constructor)) void read_verbose_setting() {
  std::optional<std::string> value = zyk::env::lookup("HBQ_VERBOSE");
  if (!value || *value == "0") return;
  long level = strtol(value->c_str(), nullptr, 10);
  g_verbose = level < 1 ? 1 : (level > 0x7fffffff ? 0x7fffffff : static_cast<int>(level));
  emit("", zyk::log_level::always, "*********HBQ_VERBOSE is SET***********\n");
}

// "<prefix><source>:<position>: <text>" and the error text of error, as one unbroken line.
void report_text(const char* module, zyk::log_level level, const char* source, int position,
                 const std::string& text, int error) {
  std::string line = level == zyk::log_level::error ? "ERROR: " : "WARNING: ";
  line += source ? source : "";
  line += ':' + std::to_string(position) + ": " + text;
  if (error != 0) {
    char description[256];
    line += std::string(": ") + strerror_r(error, description, sizeof description);
  }
  line += '\n';
  emit(module, level, line);
}

void report(const char* module, zyk::log_level level, const char* source, int position,
            const char* fmt, va_list args, int error) {
  report_text(module, level, source, position, formatted(fmt, args), error);
}

}  // namespace

ZYK_API int zyk_inform(FILE* stream, const char* fmt, ...) {
  if (g_verbose == 0 || stream == nullptr) return 0;
  va_list args;
  va_start(args, fmt);
  const std::string text = formatted(fmt, args);
  va_end(args);
  if (fileno(stream) == STDERR_FILENO) {
    emit("", zyk::log_level::trace, text);
  } else {
    pthread_mutex_lock(&g_print_lock);
    fwrite(text.data(), 1, text.size(), stream);
    pthread_mutex_unlock(&g_print_lock);
  }
  return static_cast<int>(text.size());
}

ZYK_API void zyk_warning(const char* source, int position, const char* fmt, ...) {
  int error = errno;
  va_list args;
  va_start(args, fmt);
  report("", zyk::log_level::warning, source, position, fmt, args, error);
  va_end(args);
}

ZYK_API void zyk_error(const char* source, int position, const char* fmt, ...) {
  int error = errno;
  va_list args;
  va_start(args, fmt);
  report("", zyk::log_level::error, source, position, fmt, args, error);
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
  // Nothing blocks here: the box is a line, answered OK.
  std::string line = std::string(kMessageBoxCaption) + ": " + text;
  if (line.back() != '\n') line += '\n';
  emit("", zyk::log_level::always, line);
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

namespace {

// A limiter's state and its period: at most one line a period, the others counted.
struct gate {
  std::atomic<int64_t>& last_ns;
  std::atomic<int>& held_back;
  int64_t period_ns;

  bool due(int* held) const {
    const int64_t now = zyk::platform::monotonic_ticks();
    int64_t last = last_ns.load(std::memory_order_relaxed);
    if (now - last < period_ns ||
        !last_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
      held_back.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    const int n = held_back.exchange(0, std::memory_order_relaxed);
    if (held) *held = n;
    return true;
  }
};

}  // namespace

bool Once_a_second::due(int* held_back) {
  return gate{m_last_ns, m_held_back, zyk::platform::kTicksPerSecond}.due(held_back);
}

namespace {

// The text with " (N more held back)" before its trailing newline, when N > 0.
std::string with_held_back(const char* fmt, va_list args, int held_back) {
  std::string line = formatted(fmt, args);
  if (held_back <= 0) return line;
  const bool newline = !line.empty() && line.back() == '\n';
  if (newline) line.pop_back();
  line += " (" + std::to_string(held_back) + " more held back)";
  if (newline) line += '\n';
  return line;
}

void paced_line(const gate& limit, const char* module, zyk::log_level level, const char* fmt,
                va_list args) {
  if (level == zyk::log_level::trace && g_verbose == 0) return;  // nothing counted as held back
  int held_back = 0;
  if (!limit.due(&held_back)) return;
  emit(module, level, with_held_back(fmt, args, held_back));
}

void paced_warning(const gate& limit, const char* module, const char* source, int position,
                   const char* fmt, va_list args) {
  int held_back = 0;
  if (!limit.due(&held_back)) return;
  const std::string line = with_held_back(fmt, args, held_back);
  // The line says what went wrong; an error number left from elsewhere would not.
  report_text(module, zyk::log_level::warning, source, position, line, 0);
}

}  // namespace

void Once_a_second::print(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const gate limit{m_last_ns, m_held_back, zyk::platform::kTicksPerSecond};
  paced_line(limit, "", zyk::log_level::always, fmt, args);
  va_end(args);
}

void Once_a_second::inform(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const gate limit{m_last_ns, m_held_back, zyk::platform::kTicksPerSecond};
  paced_line(limit, "", zyk::log_level::trace, fmt, args);
  va_end(args);
}

void Once_a_second::warn(const char* source, int position, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const gate limit{m_last_ns, m_held_back, zyk::platform::kTicksPerSecond};
  paced_warning(limit, "", source, position, fmt, args);
  va_end(args);
}

// A call site of every() or first_time(). The file's name is copied: the library that wrote it
// may be unloaded while the table lives.
struct zyk::log::site {
  static constexpr size_t kFileChars = 96;  // longer names are cut; the hash covers them whole

  std::atomic<int> state{0};  // 0 free, 1 being claimed, 2 ready (the fields below are set)
  uint64_t hash = 0;
  int line = 0;
  char file[kFileChars] = {};
  std::atomic<int64_t> last_ns{INT64_MIN / 2};  // the first line is due
  std::atomic<int> held_back{0};
  std::atomic<bool> asked{false};
};

namespace {

// Far more places than the system writes a paced line or asks first_time() at; a process that
// had more would share one site among the rest.
constexpr size_t kSites = 512;
zyk::log::site g_sites[kSites];
zyk::log::site g_sites_overflow;

uint64_t place_hash(const char* file, int line) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const char* c = file; *c; ++c) hash = (hash ^ uint8_t(*c)) * 1099511628211ull;
  hash = (hash ^ uint32_t(line)) * 1099511628211ull;
  return hash;
}

// The site written at file:line, claimed on its first call: lock-free, by open addressing.
zyk::log::site& site_at(const char* file, int line) {
  if (file == nullptr) file = "";
  const uint64_t hash = place_hash(file, line);
  for (size_t probe = 0; probe < kSites; ++probe) {
    zyk::log::site& s = g_sites[(hash + probe) % kSites];
    int state = s.state.load(std::memory_order_acquire);
    if (state == 0 && s.state.compare_exchange_strong(state, 1, std::memory_order_acquire)) {
      s.hash = hash;
      s.line = line;
      snprintf(s.file, sizeof s.file, "%s", file);
      s.state.store(2, std::memory_order_release);
      return s;
    }
    while (state == 1) {  // another thread is claiming it: a few stores away from ready
      sched_yield();
      state = s.state.load(std::memory_order_acquire);
    }
    if (s.hash == hash && s.line == line && strncmp(s.file, file, sizeof s.file - 1) == 0) return s;
  }
  return g_sites_overflow;
}

}  // namespace

namespace zyk {

void set_log_sink(log_sink sink, void* context) {
  pthread_mutex_lock(&g_print_lock);
  g_sink = sink;
  g_sink_context = context;
  pthread_mutex_unlock(&g_print_lock);
}

bool log_verbose() { return g_verbose != 0; }

log::paced log::every(std::chrono::nanoseconds period, const char* file, int line) const {
  return paced(*this, site_at(file, line), period.count());
}

bool log::first_time(const char* file, int line) const {
  return !site_at(file, line).asked.exchange(true, std::memory_order_relaxed);
}

void log::always(const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  const std::string text = formatted(fmt, args);
  va_end(args);
  emit(m_module, log_level::always, text);
}

void log::trace(const char* fmt, ...) const {
  if (g_verbose == 0) return;
  va_list args;
  va_start(args, fmt);
  const std::string text = formatted(fmt, args);
  va_end(args);
  emit(m_module, log_level::trace, text);
}

void log::warn(int line, const char* fmt, ...) const {
  const int error = errno;
  va_list args;
  va_start(args, fmt);
  report(m_module, log_level::warning, m_file, line, fmt, args, error);
  va_end(args);
}

void log::paced::always(const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  const gate limit{m_site.last_ns, m_site.held_back, m_period_ns};
  paced_line(limit, m_writer.module(), log_level::always, fmt, args);
  va_end(args);
}

void log::paced::trace(const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  const gate limit{m_site.last_ns, m_site.held_back, m_period_ns};
  paced_line(limit, m_writer.module(), log_level::trace, fmt, args);
  va_end(args);
}

void log::paced::warn(int line, const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  const gate limit{m_site.last_ns, m_site.held_back, m_period_ns};
  paced_warning(limit, m_writer.module(), m_writer.m_file, line, fmt, args);
  va_end(args);
}

}  // namespace zyk
