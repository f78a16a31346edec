// Typed settings getters over the process environment. Each failure is fatal through zyk_error
// with this file's source name and fixed positions, which the messages users see refer to.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/env/environment.h"
#include "common/zyk_common.h"

namespace {

constexpr const char* kSource = ".\\env";
constexpr const char* kEmptyMarker = "<null>";

// Positions reported by the fatal messages.
constexpr int kPosUndefined = 77;
constexpr int kPosNotANumber = 108;
constexpr int kPosIntRange = 112;
constexpr int kPosNotADouble = 132;
constexpr int kPosDoubleRange = 135;
constexpr int kPosTooLong = 161;

// Keys whose values are secrets: messages name the key, never the value.
bool is_secret(const char* key) { return strcmp(key, "HBQ_CONFERENCE_KEY") == 0; }

// The value of key, or the fatal "undefined" message. errno is cleared first so that a fatal
// message carries an error text only for an error of its own.
std::string require(const char* key) {
  errno = 0;
  std::optional<std::string> value = zyk::env::lookup(key);
  if (!value) {
    zyk_error(kSource, kPosUndefined, "%s is undefined\nCheck for spelling or set a default value",
              key);
  }
  errno = 0;
  return *value;
}

}  // namespace

ZYK_API int zyk_env_set_default(const char* key, const char* value) {
  if (!key || !*key || strchr(key, '=')) return -1;
  if (!value || !*value) value = kEmptyMarker;
  // Without overwrite the check for an existing key and the store are one locked step, so two
  // modules storing different defaults at once still agree on the first.
  return zyk::env::put(key, value, false);
}

ZYK_API int zyk_env_get_bool(const char* key) { return require(key)[0] == '1' ? 1 : 0; }

ZYK_API int zyk_env_get_int(const char* key) {
  std::string value = require(key);
  const char* text = value.c_str();
  char* end = nullptr;
  errno = 0;
  long long n = strtoll(text, &end, 0);
  bool range_error = errno == ERANGE;
  if (value.empty() || end == text || *end != '\0') {
    errno = 0;
    if (is_secret(key)) zyk_error(kSource, kPosNotANumber, "%s is not a number", key);
    zyk_error(kSource, kPosNotANumber, "%s \"%s\" is not a number", key, text);
  }
  // long long is wider than the int the callers get: check the 32-bit range ourselves.
  if (range_error || n > INT_MAX || n < INT_MIN) {
    errno = ERANGE;
    zyk_error(kSource, kPosIntRange, "%s is out of range", is_secret(key) ? key : text);
  }
  return static_cast<int>(n);
}

ZYK_API double zyk_env_get_double(const char* key) {
  std::string value = require(key);
  const char* text = value.c_str();
  char* end = nullptr;
  errno = 0;
  double d = strtod(text, &end);
  if (end == text) {
    errno = 0;
    if (is_secret(key)) zyk_error(kSource, kPosNotADouble, "%s is not a valid double", key);
    zyk_error(kSource, kPosNotADouble, "\"%s\" is not a valid double", text);
  }
  if (errno == ERANGE) {
    zyk_error(kSource, kPosDoubleRange, "%s is out of range", is_secret(key) ? key : text);
  }
  return d;
}

ZYK_API char* zyk_env_get_string(const char* key, char* buf, unsigned size) {
  std::string value = require(key);
  if (value == kEmptyMarker) value.clear();
  if (value.size() + 1 > size) {
    int length = static_cast<int>(value.size());
    int maximum = static_cast<int>(size) - 1;
    if (is_secret(key)) {
      zyk_error(kSource, kPosTooLong, "%s is %d characters long\nMaximum length is %d", key,
                length, maximum);
    }
    zyk_error(kSource, kPosTooLong, "%s is %d characters long: \"%s\"\nMaximum length is %d", key,
              length, value.c_str(), maximum);
  }
  memcpy(buf, value.c_str(), value.size() + 1);
  return buf;
}
