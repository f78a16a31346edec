#include "overload/sso.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/log.h"
#include "common/zyk_common.h"
#include "jrt/libjrt/jrt_config.h"
#include "platform/random.h"
#include "platform/sync.h"
#include "protocol/mini_coordinator.h"

static const zyk::log vlog("overload.sso");

namespace {

char g_authstring[kAuthstringSize] = "";  // written once by the first setup, then read-only
int g_mini_port = 0;

Mutex& setup_lock() {
  static Mutex& lock = *new Mutex;
  return lock;
}
bool g_set_up = false;  // under setup_lock

constexpr char kOff[] = "HBQ: single sign-on is off; the sender joins the coordinator\n";

// The setting's value cannot travel in the text: single sign-on is off, the application and the
// sender go on. Names the setting, never its value (a key must not reach any diagnostic).
bool refuse_setting(const char* setting, const char* characters) {
  vlog.always("HBQ: %s must not contain %s: single sign-on could not tell where it ends\n", setting,
              characters);
  vlog.always("%s", kOff);
  return false;
}

// A fresh key of kGeneratedKeyLength hexadecimal characters from the kernel's CSPRNG; false
// when none can be drawn.
bool generate_key(char (&key)[JRT_CONFIG_TEXT_SIZE]) {
  static_assert(kGeneratedKeyLength < JRT_CONFIG_TEXT_SIZE);
  unsigned char random[kGeneratedKeyLength / 2];
  if (!zyk::platform::random_bytes(random, sizeof random)) {
    const int error = errno;
    vlog.always("HBQ: cannot draw a random conference key%s%s\n", error ? ": " : "",
                error ? strerror(error) : "");
    vlog.always("%s", kOff);
    return false;
  }
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < sizeof random; ++i) {
    key[2 * i] = kHex[random[i] >> 4];
    key[2 * i + 1] = kHex[random[i] & 15];
  }
  key[kGeneratedKeyLength] = '\0';
  return true;
}

// The conference ID and key as single sign-on uses them, settled in config; false (config
// unchanged) when single sign-on cannot carry them.
bool settle_conference(bool use_supplied_id, jrt_config_block& config) {
  // A key that cannot be used is never replaced (by a generated one or none): no viewer may
  // learn one from the text. The sender says so itself.
  if (config.key_unusable) return false;
  if (strchr(config.HBQ_CONFERENCE_KEY, '%')) return refuse_setting("HBQ_CONFERENCE_KEY", "'%'");
  if (!use_supplied_id) {
    char key[JRT_CONFIG_TEXT_SIZE];
    memcpy(key, config.HBQ_CONFERENCE_KEY, sizeof key);
    if (key[0] == '\0' && !generate_key(key)) return false;
    snprintf(config.HBQ_CONFERENCE_ID, sizeof config.HBQ_CONFERENCE_ID, "%d!%d", int(getpid()),
             int32_t(uint32_t(time(nullptr))));
    memcpy(config.HBQ_CONFERENCE_KEY, key, sizeof key);
    return true;
  }
  if (strpbrk(config.HBQ_CONFERENCE_ID, ":%")) {
    return refuse_setting("HBQ_CONFERENCE_ID", "':' or '%'");
  }
  if (config.HBQ_CONFERENCE_KEY[0] == '\0') {
    vlog.always("%s",
                "HBQ: warning: empty conference key, any viewer that knows the conference ID can "
                "watch\n");
  }
  return true;
}

}  // namespace

int build_single_sign_on(bool use_supplied_id, jrt_config_block& config,
                         mini_coordinator_starter start, char (&out)[kAuthstringSize]) {
  out[0] = '\0';
  if (!settle_conference(use_supplied_id, config)) return -1;
  // At most 12 + 79 + 1 + 79 characters: always fits, the port included.
  const int length = snprintf(out, sizeof out, "%s%s:%s", kSingleSignOnPrefix, config.HBQ_CONFERENCE_ID,
                        config.HBQ_CONFERENCE_KEY);
  const int port = start(out);
  if (port != 0) snprintf(out + length, sizeof out - size_t(length), "%%%d", port);
  return port;
}

int start_mini_coordinator(const char* text) {
  g_mini_port = run_mini_coordinator(text);
  return g_mini_port;
}

int mini_coordinator_port() { return g_mini_port; }

const char* single_sign_on_text() { return g_authstring; }

int setup_single_sign_on() {
  vlog.trace("setup single sign on\n");
  std::lock_guard<Mutex> hold(setup_lock());
  if (g_set_up) return g_mini_port;
  g_set_up = true;
  vlog.trace("hbq ext is enabled ? %d \n", 1);
  jrt_init();  // the conference ID and key come from the transport settings
  const bool supplied = zyk_env_bool_or("HBQ_USE_SUPPLIED_CONFERENCE_ID", "0") != 0;
  jrt_config_block config = *jrt_config_now();
  const int port = build_single_sign_on(supplied, config, start_mini_coordinator, g_authstring);
  if (port < 0) return 0;  // off: the sender joins the coordinator with the configured ID and key
  jrt_config_publish(config);  // every later user sees the settled ID and key
  return port;
}
