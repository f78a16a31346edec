// The process's one frame sender: made once by the capture's first use, reached by the
// rendezvous library through bridge_sender.
#include <atomic>

#include "jrt/libjrt/codecs.h"
#include "jrt/libjrt/jrt_config.h"
#include "jrt/libjrt/sender/frame_sender.h"
#include "platform/thread.h"
#include "protocol/bridge.h"
#include "protocol/sender_entry.h"

namespace {

// Published once, then read by every pairing thread; never destroyed (threads still use it while
// the process exits).
std::atomic<frame_sender*> g_sender{nullptr};

}  // namespace

frame_sender* process_frame_sender() { return g_sender.load(std::memory_order_acquire); }

live_settings& process_live_settings() {
  static live_settings& live = *new live_settings;
  return live;
}

int sender_init(const char* window_title, int mini_coordinator_port,
                std::function<client_rect(uint32_t window)> client_rect_of) {
  (void)window_title;  // named in diagnostics only by the capture
  load_compression_lib();
  load_tiles_compression_lib();
  sender_options options = sender_options::from_config();
  options.client_rect_of = std::move(client_rect_of);
  g_sender.store(new frame_sender(std::move(options), process_live_settings()),
                 std::memory_order_release);
  set_bridge_callback(bridge_sender);
  if (mini_coordinator_port == 0 || jrt_config.HBQ_DUAL_COORDINATORS) {
    static SenderArgs args{jrt_config.HBQ_CONFERENCE_ID, jrt_config.HBQ_CONFERENCE_KEY};
    zyk::platform::start_detached([] { sender(&args); });  // a failure is not reported
  }
  return 1;
}

int bridge_sender(int socket) {
  frame_sender* s = process_frame_sender();
  return s ? s->bridge(socket) : 1;
}
