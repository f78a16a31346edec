// The process's one frame sender: made once by the capture's first use, reached by the
// rendezvous library through bridge_sender.
#include <atomic>
#include <cstdio>
#include <memory>

#include "common/log.h"
#include "jrt/libjrt/codecs.h"
#include "jrt/libjrt/jrt_config.h"
#include "jrt/libjrt/sender/frame_sender.h"
#include "platform/thread.h"
#include "protocol/bridge.h"
#include "protocol/sender_entry.h"

static const zyk::log vlog("jrt.sender.sender_init");

namespace {

// Published once, then read by every pairing thread; never destroyed (threads still use it while
// the process exits).
std::atomic<frame_sender*> g_sender{nullptr};

const char* g_patch_library = "zyk_patch";  // set by tests before sender_init only
const char* g_tiles_library = "zyk_tiles";

}  // namespace

frame_sender* process_frame_sender() { return g_sender.load(std::memory_order_acquire); }

live_settings& process_live_settings() {
  static live_settings& live = *new live_settings;
  return live;
}

void sender_set_codec_libraries(const char* patch, const char* tiles) {
  g_patch_library = patch ? patch : "zyk_patch";
  g_tiles_library = tiles ? tiles : "zyk_tiles";
}

int sender_init(const char* window_title, int mini_coordinator_port,
                std::function<client_rect(uint32_t window)> client_rect_of) {
  (void)window_title;  // named in diagnostics only by the capture
  // The application is not ours to end: without its codecs the sender is not made, and every
  // frame goes to the real swap.
  if (!jrt_load_patch_codec(g_patch_library, jrt_load_failure::return_zero) ||
      !jrt_load_tiles_codec(g_tiles_library, jrt_load_failure::return_zero)) {
    vlog.always("HBQ: no capture: the frame sender has no codec; the application draws on\n");
    return 0;
  }
  // Held for the life of the process: the rendezvous thread reads its ID and key.
  static const std::shared_ptr<const jrt_config_block> config = jrt_config_now();
  sender_options options = sender_options::from_config();
  options.client_rect_of = std::move(client_rect_of);
  if (options.refuse_receivers) {
    vlog.always(
        "HBQ: HBQ_CONFERENCE_KEY cannot be used as given: every viewer is refused until it is "
        "fixed\n");
  }
  g_sender.store(new frame_sender(std::move(options), process_live_settings()),
                 std::memory_order_release);
  set_bridge_callback(bridge_sender);
  if (config->key_unusable) return 1;  // no viewer is to find this sender
  // An empty key matches only an empty key: any viewer that names the conference may watch.
  // (Single sign-on says so itself when it keeps the supplied ID without a key.)
  if (mini_coordinator_port == 0 && config->HBQ_CONFERENCE_KEY[0] == '\0') {
    vlog.always("HBQ: conference %s has no key: any viewer that names it can watch (set "
                "HBQ_CONFERENCE_KEY to keep it closed)\n",
                config->HBQ_CONFERENCE_ID);
  }
  if (mini_coordinator_port == 0 || config->HBQ_DUAL_COORDINATORS) {
    static SenderArgs args{config->HBQ_CONFERENCE_ID, config->HBQ_CONFERENCE_KEY};
    zyk::platform::start_detached([] { sender(&args); });  // a failure is not reported
  }
  return 1;
}

int bridge_sender(int socket) {
  frame_sender* s = process_frame_sender();
  return s ? s->bridge(socket) : 1;
}
