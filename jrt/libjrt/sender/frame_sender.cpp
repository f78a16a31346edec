// The frame sender's options, its making and what observers read; admission and the exchange
// that opens a link are in frame_sender_admission.cpp, window nodes and fan-out in
// frame_sender_fanout.cpp.
#include "jrt/libjrt/sender/frame_sender.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/zyk_common.h"
#include "jrt/libjrt/jrt_config.h"
#include "jrt/libjrt/sender/link_service.h"

namespace {

std::atomic<uint64_t> g_next_serial{1};

// Writer threads: one per 16 links, so two for the SENDER_MAX_RECEIVERS a sender serves, and no
// more than half the processors; a frame's stripes are compressed side by side by as many.
constexpr int kMaxWriters = 2;

}  // namespace

sender_options sender_options::from_config() {
  sender_options o;
  const auto config = jrt_config_now();
  const jrt_config_block& jrt_config = *config;
  o.use_vnc = jrt_config.HBQ_USE_VNC ? 1 : 0;
  o.max_write = jrt_config.USE_IB ? jrt_config.IB_MAX_WRITE : 2147483647;
  o.skip.threshold = jrt_config.HBQ_SKIP_THRESHOLD;
  o.skip.fraction = jrt_config.HBQ_SKIP_FRACTION;
  o.skip.intercept = jrt_config.HBQ_SKIP_INTERCEPT;
  o.skip.verbose = jrt_config.HBQ_SKIP_VERBOSE != 0;
  o.refuse_receivers = jrt_config.key_unusable != 0;
  zyk_env_set_default("HBQ_ENABLE_TU", "1");
  o.enable_tu = zyk_env_get_int("HBQ_ENABLE_TU") != 0;
  return o;
}

frame_sender::frame_sender(sender_options options, live_settings& live)
    : m_options(std::move(options)),
      m_live_settings(live),
      m_serial(g_next_serial.fetch_add(1)),
      m_table(std::make_shared<const receiver_table>()),
      m_service(std::make_unique<link_service>(
          std::clamp(int(std::thread::hardware_concurrency()) / 2, 1, kMaxWriters),
          m_options.clock, m_options.fault)) {}

frame_sender::~frame_sender() = default;

double frame_sender::writers_cpu_ms() const { return m_service->cpu_ms(); }

std::shared_ptr<const frame_sender::receiver_table> frame_sender::active_receivers() const {
  std::lock_guard<Mutex> hold(m_table_lock);
  return m_table;
}

frame_sender::receiver_table frame_sender::live_links() const {
  receiver_table live;
  for (const auto& link : *active_receivers()) {
    if (!link->failed()) live.push_back(link);
  }
  return live;
}

bool frame_sender::all_have_skyrelay() {
  for (const auto& link : live_links()) {
    if (!link->has(JRT_FEATURE_SKYRELAY)) return false;
  }
  return true;
}
