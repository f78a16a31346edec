// The process environment under one process-wide lock: getenv hands out pointers into a table
// that setenv may rebuild, so a value is copied out before the lock is released.
#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "common/env/environment.h"
#include "common/zyk_common.h"

namespace zyk::env {

namespace {
// Statically initialised and never destroyed: threads may read settings while the process exits.
pthread_mutex_t g_env_lock = PTHREAD_MUTEX_INITIALIZER;

struct Env_guard {
  Env_guard() { pthread_mutex_lock(&g_env_lock); }
  ~Env_guard() { pthread_mutex_unlock(&g_env_lock); }
  Env_guard(const Env_guard&) = delete;
  Env_guard& operator=(const Env_guard&) = delete;
};
}  // namespace

std::optional<std::string> lookup(const char* key) {
  if (!key) return std::nullopt;
  Env_guard guard;
  const char* value = getenv(key);
  if (!value) return std::nullopt;
  return std::string(value);
}

int put(const char* key, const char* value, bool overwrite) {
  if (!key || !value) return -1;
  Env_guard guard;
  return setenv(key, value, overwrite ? 1 : 0) == 0 ? 0 : -1;
}

}  // namespace zyk::env

ZYK_API int zyk_env_lookup(const char* key, char* buf, unsigned size) {
  std::optional<std::string> value = zyk::env::lookup(key);
  const std::string& text = value ? *value : std::string();
  if (buf && size > 0) {
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(buf, text.data(), n);
    buf[n] = '\0';
  }
  return value ? static_cast<int>(text.size()) : -1;
}

ZYK_API int zyk_env_put(const char* key, const char* value, int overwrite) {
  return zyk::env::put(key, value, overwrite != 0);
}
