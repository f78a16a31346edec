// Transport settings reader.
#include "jrt/libjrt/jrt_config.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/log.h"
#include "common/zyk_common.h"
#include "common/zyk_secret.h"
#include "platform/thread.h"

static const zyk::log vlog("jrt.jrt_config");

namespace {

// The block of the moment; swapped whole under the lock, never changed in place.
struct Published {
  std::mutex lock;
  std::shared_ptr<const jrt_config_block> block = std::make_shared<const jrt_config_block>();
};
Published& published() {
  static Published& p = *new Published;  // never destroyed: threads may read it at exit
  return p;
}

// The source name in the messages, as the settings getters' ".\\env" (kept word for word).
const char kSource[] = ".\\jrt_config";
constexpr int kPosIbMaxWrite = 120;
constexpr int kPosThreshold = 121;

std::atomic<unsigned> g_slot{0};  // written once, by the first jrt_init
std::once_flag g_init_once;

// Settings in the order of the table (which is also the order their defaults are stored).
const char* const kDebugKeys[] = {"DBG_FUNCTION", "DBG_FUNCTION_DATA", "DBG_CONTROL",
                                  "DBG_ENV",      "DBG_ERR",           "DBG_SETUP",
                                  "DBG_INFO",     "DBG_NET",           "DBG_XFER"};

// Thresholds are given as floating point and kept as integers truncated toward zero.
int32_t read_truncated(const char* key, const char* def) {
  const double v = zyk_env_double_or(key, def);
  if (!(v > double(INT32_MIN) - 1.0 && v < double(INT32_MAX) + 1.0)) {
    zyk_env_refuse(kSource, kPosThreshold, key, "%s is out of range", key);
    return int32_t(std::strtod(def, nullptr));
  }
  return int32_t(v);
}

// HBQ_RECEIVER_n: with HBQ_USE_VNC every key is read; without it reading stops once one receiver
// was found.
void read_receivers(jrt_config_block& c, const jrt_config_block& old) {
  for (int n = 0; n < JRT_MAX_RECEIVERS; ++n) {
    if (!(c.HBQ_USE_VNC || c.num_receivers != 1)) continue;
    char key[32];
    std::snprintf(key, sizeof key, "HBQ_RECEIVER_%d", n);
    char value[JRT_CONFIG_TEXT_SIZE];
    zyk_env_string_or(key, "", value, sizeof value);
    if (value[0] == '\0') continue;
    const int i = c.num_receivers++;
    // Keep the earlier copy when the text is the same: other sessions may be reading it.
    if (old.receivers[i] && std::strcmp(old.receivers[i], value) == 0) {
      c.receivers[i] = old.receivers[i];
    } else {
      char* copy = new char[JRT_CONFIG_TEXT_SIZE];  // lives until the process ends
      std::memcpy(copy, value, sizeof value);
      c.receivers[i] = copy;
    }
  }
}

void fill(jrt_config_block& c, const jrt_config_block& old) {
  int32_t* const debug[] = {&c.DBG_FUNCTION, &c.DBG_FUNCTION_DATA, &c.DBG_CONTROL,
                            &c.DBG_ENV,      &c.DBG_ERR,           &c.DBG_SETUP,
                            &c.DBG_INFO,     &c.DBG_NET,           &c.DBG_XFER};
  for (size_t i = 0; i < std::size(kDebugKeys); ++i)
    *debug[i] = zyk_env_bool_or(kDebugKeys[i], "0");

  zyk_env_string_or("DISPLAY", ":0.0", c.DISPLAY, sizeof c.DISPLAY);
  c.HBQ_USE_VNC = zyk_env_bool_or("HBQ_USE_VNC", "0");
  c.USE_IB = zyk_env_bool_or("USE_IB", "0");

  char max_write_default[16];
  std::snprintf(max_write_default, sizeof max_write_default, "%d", INT32_MAX);
  c.IB_MAX_WRITE = zyk_env_int_or("IB_MAX_WRITE", max_write_default);
  if (c.IB_MAX_WRITE <= 0) {
    // A chunk size of 0 or below would make the sender loop for ever or overrun its buffer.
    char value[JRT_CONFIG_TEXT_SIZE];
    zyk_env_get_string("IB_MAX_WRITE", value, sizeof value);
    zyk_env_refuse(kSource, kPosIbMaxWrite, "IB_MAX_WRITE", "%s is out of range", value);
    c.IB_MAX_WRITE = INT32_MAX;
  }
  if (c.USE_IB && c.IB_MAX_WRITE == INT32_MAX)
    vlog.always("HBQ/JRT: Attention: IB_MAX_WRITE defaults to %d\n", c.IB_MAX_WRITE);

  c.HBQ_DUAL_COORDINATORS = zyk_env_bool_or("HBQ_DUAL_COORDINATORS", "0");
  zyk_env_string_or("HBQ_CONFERENCE_ID", "conf123", c.HBQ_CONFERENCE_ID,
                    sizeof c.HBQ_CONFERENCE_ID);
  zyk_env_set_default("HBQ_CONFERENCE_KEY", "");
  c.key_unusable =
      zyk_env_get_secret("HBQ_CONFERENCE_KEY", c.HBQ_CONFERENCE_KEY, sizeof c.HBQ_CONFERENCE_KEY)
          ? 0
          : 1;
  c.HBQ_USE_RLE = zyk_env_bool_or("HBQ_USE_RLE", "0");
  c.HBQ_DISABLE_BLOCK = zyk_env_bool_or("HBQ_DISABLE_BLOCK", "0");
  c.HBQ_DISABLE_SKIP = zyk_env_bool_or("HBQ_DISABLE_SKIP", "0");
  c.HBQ_SKIP_FRACTION = zyk_env_double_or("HBQ_SKIP_FRACTION", "1.0");
  c.HBQ_SKIP_INTERCEPT = zyk_env_double_or("HBQ_SKIP_INTERCEPT", "0.0");
  c.HBQ_SKIP_THRESHOLD = read_truncated("HBQ_SKIP_THRESHOLD", "4");
  c.HBQ_BLOCK_THRESHOLD = read_truncated("HBQ_BLOCK_THRESHOLD", "30");
  c.HBQ_VERBOSE = zyk_env_bool_or("HBQ_VERBOSE", "0");
  c.HBQ_BLOCK_VERBOSE = zyk_env_bool_or("HBQ_BLOCK_VERBOSE", "0");
  c.HBQ_SKIP_VERBOSE = zyk_env_bool_or("HBQ_SKIP_VERBOSE", "0");
  c.HBQ_DECOMPRESS_IN_RECEIVE_THREAD = zyk_env_bool_or("HBQ_DECOMPRESS_IN_RECEIVE_THREAD", "0");
  c.HBQ_LISTEN_ANY = zyk_env_bool_or("HBQ_LISTEN_ANY", "0");
  zyk_env_string_or("HBQ_LISTEN", "127.0.0.1", c.HBQ_LISTEN, sizeof c.HBQ_LISTEN);
  zyk_env_string_or("HBQ_VIEWER_TITLE", "", c.HBQ_VIEWER_TITLE, sizeof c.HBQ_VIEWER_TITLE);
  c.HBQ_VIEWER_WINDOWID = zyk_env_int_or("HBQ_VIEWER_WINDOWID", "0");
  read_receivers(c, old);
}

}  // namespace

std::shared_ptr<const jrt_config_block> jrt_config_now() {
  Published& p = published();
  std::lock_guard<std::mutex> hold(p.lock);
  return p.block;
}

void jrt_config_publish(const jrt_config_block& block) {
  auto fresh = std::make_shared<const jrt_config_block>(block);
  Published& p = published();
  std::lock_guard<std::mutex> hold(p.lock);
  p.block = std::move(fresh);  // the old block lives on with the readers that hold it
}

void jrt_read_config() {
  // Sessions may start together; one reading at a time keeps the receiver copies consistent.
  static std::mutex reading;
  std::lock_guard<std::mutex> hold(reading);
  jrt_config_block fresh{};
  fill(fresh, *jrt_config_now());
  jrt_config_publish(fresh);
}

void jrt_init() {
  std::call_once(g_init_once, [] {
    g_slot.store(zyk::platform::tls_alloc(), std::memory_order_release);
    jrt_read_config();
  });
}

uint32_t jrt_slot_index() { return g_slot.load(std::memory_order_acquire); }

void* jrt_slot_get() {
  const unsigned slot = jrt_slot_index();
  return slot ? zyk::platform::tls_get(slot) : nullptr;
}

void jrt_slot_set(void* value) {
  if (const unsigned slot = jrt_slot_index()) zyk::platform::tls_set(slot, value);
}
