// The frame sender: admits paired receivers, turns captured stripes and frame ends into queued
// messages for every active receiver, and runs each receiver's sender loop.
//
// Two sides call in:
// - The rendezvous library calls bridge() (through bridge_sender) on one of its threads per
//   paired receiver; the call makes the exchanges that open the link, hands its sender loop to
//   the sender's writers (link_service) and returns when the receiver is gone (its socket
//   failed; the link is then retired).
// - The capture calls, per frame on its rendering thread: admit_receivers(), announce_geometry(),
//   fan_out_stripe() for every stripe (bottom stripe first) and send_frame_end().
//
// Lock order: the admission lock before the waiting-queue lock; the window-node list lock before
// a receiver's main lock. The table of active receivers is published whole (readers take a
// snapshot), so a reader never sees a half-updated table and a retired link stays readable as
// long as anyone holds the snapshot.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <vector>

#include "jrt/libjrt/sender/live_settings.h"
#include "jrt/libjrt/sender/receiver_link.h"
#include "jrt/libjrt/sender/sender_options.h"
#include "jrt/libjrt/sender/sender_types.h"

// At most this many receivers are served at once; a further one is refused at once.
inline constexpr int SENDER_MAX_RECEIVERS = 32;

// One stripe as the capture hands it over. The sender owns the pixels from then on and releases
// them with free_pixels.
struct captured_stripe {
  uint32_t window = 0;
  int32_t x = 0;           // client x of the window
  int32_t bottom_row = 0;  // the stripe's bottom row, counted from the bottom of the root window
  int32_t width = 0;
  int32_t rows = 0;
  uint16_t client_x = 0, client_y = 0, client_w = 0, client_h = 0;
  void* pixels = nullptr;  // BGRA, rows bottom-up, width x rows x 4 bytes
  jrt_free_fn free_pixels = nullptr;
  codec_params params{};   // the capture's own copy (quality, sampling)
  settings_snapshot snapshot{};
  bool last = false;       // the frame's last stripe
  int32_t sampling = 2;    // JRT_SAMPLING_420
};

class link_service;

class frame_sender {
 public:
  frame_sender(sender_options options, live_settings& live);
  // Every bridge() call must have returned (their receivers gone) before destruction.
  ~frame_sender();
  frame_sender(const frame_sender&) = delete;
  frame_sender& operator=(const frame_sender&) = delete;

  // ---- Rendezvous side ----
  // Serves one receiver on a connected, key-checked socket (which stays the caller's). Returns 1
  // when the receiver is gone, or at once when SENDER_MAX_RECEIVERS are being served.
  int bridge(int socket);

  // ---- Capture side (rendering threads) ----
  // Moves receivers that finished their exchange into the active table, oldest first, and drops
  // retired ones. Pauses admission_pause_ms when it admitted any.
  int admit_receivers();
  // True when every live active receiver has JRT_FEATURE_SKYRELAY (also with none).
  bool all_have_skyrelay();
  // Every capture tells every receiver the window's geometry with the root size.
  int announce_geometry(uint32_t window, int32_t root_width, int32_t root_height);
  int fan_out_stripe(captured_stripe stripe);
  void send_frame_end(uint32_t window, client_rect rect, const settings_snapshot& snapshot);
  // A whole frame at once, when its stripes are ready together (a mapped read-back): the same
  // messages as fan_out_stripe per stripe then send_frame_end, queued to each receiver as one
  // batch, so its loop wakes and writes once a frame instead of once a stripe.
  void fan_out_frame(std::span<captured_stripe> stripes, uint32_t window, client_rect rect,
                     const settings_snapshot& snapshot);
  // The window shows nothing now (unmapped, or off the screen): every receiver that was told of
  // it hears so, ahead of the window's next frame.
  void send_window_hidden(uint32_t window);
  // The window shows again, with this client rectangle: every receiver that was told it showed
  // nothing is given a visible region of the whole rectangle, ahead of the window's next frame
  // (a receiver that keeps a region until another replaces it would show nothing of it else).
  void send_window_shown(uint32_t window, client_rect rect);
  // The window shows, with this client rectangle, at each frame: a receiver given a region of
  // the whole rectangle when it showed again is given one of the new rectangle, ahead of the
  // frame, once the window moved or changed size (it would keep the old one else).
  void send_window_rect(uint32_t window, client_rect rect);
  // Before reading a frame back: true when every live receiver would skip it, which then counts
  // as sent and skipped (its number is used up); the capture leaves it unread.
  bool spoil_frame(uint32_t window, const settings_snapshot& snapshot);

  // ---- Observers ----
  using receiver_table = std::vector<std::shared_ptr<receiver_link>>;
  std::shared_ptr<const receiver_table> active_receivers() const;
  int live_receivers() const { return m_live.load(std::memory_order_acquire); }
  bool keep_alpha_wanted() const { return m_keep_alpha_wanted.load(std::memory_order_acquire); }
  int64_t frames_spoiled() const { return m_frames_spoiled.load(std::memory_order_relaxed); }
  const sender_options& options() const { return m_options; }
  // CPU time of the threads that write to the receivers, in milliseconds (for benchmarks).
  double writers_cpu_ms() const;

 private:
  // Configuration exchange; false when the link failed it.
  bool exchange_config(receiver_link& link, int udp_port);
  void queue_for_admission(std::shared_ptr<receiver_link> link);

  window_node* node_of(uint32_t window);  // through the calling thread's node cache
  window_node* find_window_node(uint32_t window);
  void announce_flagged_geometry();  // under m_nodes_lock
  void queue_geometry(const window_node& node);
  sb_ptr make_geometry(const window_node& node);  // under m_nodes_lock
  // The window's geometry for a link that was never told it, else null.
  sb_ptr geometry_if_unknown(receiver_link& link, window_node& node);
  // The stripe's shared carrier; counts the stripe toward its window's frame. Null when it cannot
  // be made: the stripe is dropped (its pixels released) and not counted.
  std::shared_ptr<pixel_carrier> carry_stripe(captured_stripe& s, window_node& node);
  // A frame's end per stream into out (room for 3); returns how many.
  size_t make_frame_ends(window_node& node, client_rect rect, int32_t count,
                         const settings_snapshot& snapshot, sb_ptr* out);
  sb_ptr make_ack_request(window_node& node, const settings_snapshot& snapshot);
  // The links a message is queued to: active and not failed.
  receiver_table live_links() const;

  const sender_options m_options;
  live_settings& m_live_settings;
  const sender_context m_context{m_options, m_live_settings};  // what its loops read
  const uint64_t m_serial;  // tells this sender's nodes apart in the per-thread node cache

  // Admission.
  Mutex m_admission_lock;
  Mutex m_waiting_lock;
  std::deque<std::shared_ptr<receiver_link>> m_waiting;
  std::atomic<bool> m_receivers_waiting{false};
  std::atomic<bool> m_retired_pending{false};
  std::atomic<int> m_live{0};  // links made and not yet retired
  std::atomic<bool> m_keep_alpha_wanted{false};
  std::atomic<int64_t> m_frames_spoiled{0};

  mutable Mutex m_table_lock;  // guards the pointer only
  std::shared_ptr<const receiver_table> m_table;

  // Window nodes, newest first; never removed while the sender lives.
  Mutex m_nodes_lock;
  std::list<window_node> m_nodes;
  int32_t m_next_node_id = 0;

  // The threads that write to every receiver; last, so they end before anything above goes.
  std::unique_ptr<link_service> m_service;
};

// The process's sender, made by sender_init; null before.
frame_sender* process_frame_sender();
// The process's live block (UDP words) that the sender loops read and write.
live_settings& process_live_settings();

// Once per process, from the capture's first use (after the mini coordinator was started, port 0
// when it did not start): loads the codecs, makes the process's sender from the transport
// settings, registers bridge_sender with the rendezvous library and, without a mini coordinator
// or with HBQ_DUAL_COORDINATORS, starts the rendezvous thread that joins the coordinator.
// client_rect_of gives a window's client rectangle when the sender first sees it (its first
// geometry message). Returns 1. A codec library that cannot be loaded makes no sender (the
// loader's messages and one line say so) and returns 0: the application draws on uncaptured.
// With key_unusable the sender refuses every receiver and joins no coordinator (one line).
int sender_init(const char* window_title, int mini_coordinator_port,
                std::function<client_rect(uint32_t window)> client_rect_of = {});
// Test seam: the codec libraries sender_init loads (by name, as the loaders take them); null
// keeps the process's own.
void sender_set_codec_libraries(const char* patch, const char* tiles);

// The process's BridgeCallback: serves one paired receiver (frame_sender::bridge).
ZYK_API int bridge_sender(int socket);
