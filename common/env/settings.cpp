// Typed settings getters over the process environment. A value that cannot be read is reported
// with this file's source name and fixed positions, which the messages users see refer to: ended
// on in our own programs, warned about once per key elsewhere, with the key's default used.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/env/environment.h"
#include "common/log.h"
#include "common/zyk_common.h"
#include "common/zyk_secret.h"

static const zyk::log vlog("common.env.settings");

namespace {

// The source name of the settings messages, as the system has always printed it (the name of
// this module in its first form); kept word for word, since users and scripts match the
// messages.
constexpr const char* kSource = ".\\env";
constexpr const char* kEmptyMarker = "<null>";

// Positions reported by the messages.
constexpr int kPosUndefined = 77;
constexpr int kPosNotANumber = 108;
constexpr int kPosIntRange = 112;
constexpr int kPosNotADouble = 132;
constexpr int kPosDoubleRange = 135;
constexpr int kPosTooLong = 161;

// Libraries run inside processes that are not ours, so the forgiving form is the default; our
// own programs opt into the fatal one.
std::atomic<bool> g_fatal{false};

// The first default stored for each key (the one the environment keeps when the key was unset),
// and the keys already warned about. Never destroyed: threads may read settings at exit.
struct Fallbacks {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::map<std::string, std::string> defaults;
  std::set<std::string> warned;
};
Fallbacks& fallbacks() {
  static Fallbacks& f = *new Fallbacks;
  return f;
}

struct Fallbacks_guard {
  Fallbacks_guard() { pthread_mutex_lock(&fallbacks().lock); }
  ~Fallbacks_guard() { pthread_mutex_unlock(&fallbacks().lock); }
  Fallbacks_guard(const Fallbacks_guard&) = delete;
  Fallbacks_guard& operator=(const Fallbacks_guard&) = delete;
};

void remember_default(const char* key, const char* value) {
  Fallbacks_guard hold;
  fallbacks().defaults.emplace(key, value);
}

std::optional<std::string> default_of(const char* key) {
  Fallbacks_guard hold;
  auto it = fallbacks().defaults.find(key);
  if (it == fallbacks().defaults.end()) return std::nullopt;
  return it->second;
}

// True the first time a key is reported.
bool first_report(const char* key) {
  Fallbacks_guard hold;
  return fallbacks().warned.insert(key).second;
}

// Keys whose values are secrets: messages name the key, never the value.
bool is_secret(const char* key) { return strcmp(key, "HBQ_CONFERENCE_KEY") == 0; }

// A value that cannot be read: the message, and the error number whose text ends it (0: none).
struct Failure {
  int position;
  std::string message;
  int error;
};

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list args) {
  va_list again;
  va_copy(again, args);
  const int n = vsnprintf(nullptr, 0, fmt, again);
  va_end(again);
  if (n <= 0) return {};
  std::string text(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(text.data(), text.size(), fmt, args);
  text.pop_back();
  return text;
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  return text;
}

// Fatal: the message and the process ends. Otherwise one warning per key, which names the value
// used instead.
void report(const char* source, const char* key, const Failure& f) {
  if (g_fatal.load(std::memory_order_relaxed)) {
    errno = f.error;
    zyk_error(source, f.position, "%s", f.message.c_str());
  }
  if (!first_report(key)) return;
  std::string text = f.message;
  if (f.error != 0) {
    char description[256];
    text += std::string(": ") + strerror_r(f.error, description, sizeof description);
  }
  std::optional<std::string> used = default_of(key);
  if (used && *used == kEmptyMarker) used = "";
  errno = 0;
  if (used) {
    zyk_warning(source, f.position, "%s; %s keeps its default \"%s\"", text.c_str(), key,
                used->c_str());
  } else {
    zyk_warning(source, f.position, "%s; %s reads as 0 or empty", text.c_str(), key);
  }
}

Failure undefined(const char* key) {
  return {kPosUndefined,
          format("%s is undefined\nCheck for spelling or set a default value", key), 0};
}

std::optional<Failure> parse_int(const char* key, const std::string& value, int* out) {
  const char* text = value.c_str();
  char* end = nullptr;
  errno = 0;
  long long n = strtoll(text, &end, 0);
  bool range_error = errno == ERANGE;
  if (value.empty() || end == text || *end != '\0') {
    if (is_secret(key)) return Failure{kPosNotANumber, format("%s is not a number", key), 0};
    return Failure{kPosNotANumber, format("%s \"%s\" is not a number", key, text), 0};
  }
  // long long is wider than the int the callers get: check the 32-bit range ourselves.
  if (range_error || n > INT_MAX || n < INT_MIN) {
    return Failure{kPosIntRange, format("%s is out of range", is_secret(key) ? key : text),
                   ERANGE};
  }
  *out = static_cast<int>(n);
  return std::nullopt;
}

std::optional<Failure> parse_double(const char* key, const std::string& value, double* out) {
  const char* text = value.c_str();
  char* end = nullptr;
  errno = 0;
  double d = strtod(text, &end);
  if (end == text) {
    if (is_secret(key)) return Failure{kPosNotADouble, format("%s is not a valid double", key), 0};
    return Failure{kPosNotADouble, format("\"%s\" is not a valid double", text), 0};
  }
  if (errno == ERANGE) {
    return Failure{kPosDoubleRange, format("%s is out of range", is_secret(key) ? key : text),
                   ERANGE};
  }
  *out = d;
  return std::nullopt;
}

// The getters' common path: the value when it can be read, else (when the failure is not fatal)
// the key's default read the same way, or T{} when there is none.
template <class T, class Parse>
T read(const char* key, Parse parse) {
  T result{};
  std::optional<std::string> value = zyk::env::lookup(key);
  std::optional<Failure> failure = value ? parse(key, *value, &result) : undefined(key);
  if (!failure) return result;
  report(kSource, key, *failure);
  result = T{};
  if (std::optional<std::string> fallback = default_of(key)) {
    if (parse(key, *fallback, &result)) result = T{};  // defaults are the code's own: never here
  }
  return result;
}

}  // namespace

ZYK_API void zyk_env_fatal_errors(int fatal) {
  g_fatal.store(fatal != 0, std::memory_order_relaxed);
}

ZYK_API void zyk_env_refuse(const char* source, int position, const char* key, const char* fmt,
                            ...) {
  va_list args;
  va_start(args, fmt);
  Failure failure{position, vformat(fmt, args), 0};
  va_end(args);
  report(source, key, failure);
}

ZYK_API int zyk_env_set_default(const char* key, const char* value) {
  if (!key || !*key || strchr(key, '=')) return -1;
  if (!value || !*value) value = kEmptyMarker;
  remember_default(key, value);
  // Without overwrite the check for an existing key and the store are one locked step, so two
  // modules storing different defaults at once still agree on the first.
  return zyk::env::put(key, value, false);
}

ZYK_API int zyk_env_get_bool(const char* key) {
  return read<int>(key, [](const char*, const std::string& value, int* out) {
    *out = value[0] == '1' ? 1 : 0;
    return std::optional<Failure>{};
  });
}

ZYK_API int zyk_env_get_int(const char* key) { return read<int>(key, parse_int); }

ZYK_API double zyk_env_get_double(const char* key) { return read<double>(key, parse_double); }

namespace {

std::optional<Failure> parse_string(const char* k, const std::string& raw, unsigned size,
                                    std::string* out) {
  std::string text = raw == kEmptyMarker ? std::string() : raw;
  if (text.size() + 1 > size) {
    const int length = static_cast<int>(text.size());
    const int maximum = static_cast<int>(size) - 1;
    if (is_secret(k)) {
      return Failure{kPosTooLong,
                     format("%s is %d characters long\nMaximum length is %d", k, length, maximum),
                     0};
    }
    return Failure{kPosTooLong,
                   format("%s is %d characters long: \"%s\"\nMaximum length is %d", k, length,
                          text.c_str(), maximum),
                   0};
  }
  *out = std::move(text);
  return std::nullopt;
}

}  // namespace

ZYK_API char* zyk_env_get_string(const char* key, char* buf, unsigned size) {
  if (is_secret(key)) {
    zyk_env_get_secret(key, buf, size);  // never its default: empty when it cannot be used
    return buf;
  }
  std::string value = read<std::string>(key, [size](const char* k, const std::string& raw,
                                                    std::string* out) {
    return parse_string(k, raw, size, out);
  });
  if (size > 0) memcpy(buf, value.c_str(), value.size() + 1);
  return buf;
}

ZYK_API int zyk_env_get_secret(const char* key, char* buf, unsigned size) {
  if (size > 0) buf[0] = '\0';
  std::string value;
  std::optional<std::string> raw = zyk::env::lookup(key);
  std::optional<Failure> failure = raw ? parse_string(key, *raw, size, &value) : undefined(key);
  if (failure) {
    if (g_fatal.load(std::memory_order_relaxed)) report(kSource, key, *failure);
    // No default stands in for a secret: the caller keeps shut what the key guards.
    if (first_report((std::string(key) + " as a secret").c_str())) {
      vlog.always("ERROR: %s:%d: %s\n", kSource, failure->position, failure->message.c_str());
    }
    return 0;
  }
  if (size > 0) memcpy(buf, value.c_str(), value.size() + 1);
  return 1;
}

ZYK_API int zyk_env_bool_or(const char* key, const char* def) {
  zyk_env_set_default(key, def);
  return zyk_env_get_bool(key);
}

ZYK_API int zyk_env_int_or(const char* key, const char* def) {
  zyk_env_set_default(key, def);
  return zyk_env_get_int(key);
}

ZYK_API double zyk_env_double_or(const char* key, const char* def) {
  zyk_env_set_default(key, def);
  return zyk_env_get_double(key);
}

ZYK_API char* zyk_env_string_or(const char* key, const char* def, char* buf, unsigned size) {
  zyk_env_set_default(key, def);
  return zyk_env_get_string(key, buf, size);
}
