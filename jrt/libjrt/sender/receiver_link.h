// receiver_link: the sender's context of one paired receiver, with its three queues (main, the
// TCP copy at UDP quality, the quality refinement), flow control and frame skipping.
//
// Producers are the capturing threads (and the probe listener); the one consumer is the
// receiver's sender loop. Lock order: the main lock before the frames lock; the acknowledgement
// lock is never held together with the main lock.
//
// Retirement: once the tcp socket failed, the loop retires the link: from then on every message
// queued to it is released at once, every queued one has been released, and no capturing thread
// waits on it. A link lives as long as anyone holds it (the table, a fan-out in progress, its
// own threads).
//
// Bounds: whatever the receiver's features, the main queue keeps per window at most
// frames_kept() complete frames (the oldest one leaves at enqueue), so a receiver that stops
// reading holds a few frames, not every capture.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "jrt/libjrt/frame_skip.h"
#include "jrt/libjrt/sender/sender_types.h"
#include "platform/thread.h"

// Frame skipping settings of the transport (jrt_config).
struct skip_settings {
  int32_t threshold = 4;
  double fraction = 1.0;
  double intercept = 0.0;
  bool verbose = false;
};

// Time limits of one link. The defaults serve real viewers; tests shorten them.
struct link_limits {
  // Each set-up exchange after the key check (configuration reply, handshake echo), like the
  // key check's own deadline.
  int setup_ms = 10000;
  // Acknowledgements outstanding and none arriving, or a write making no progress, for this long
  // means the receiver has stalled: its link is retired. Long enough for a painter that is only
  // slow (a frame takes well under a second), short enough that a stalled viewer is let go.
  int stall_ms = 30000;
};

class receiver_link {
 public:
  receiver_link(int tcp_socket, const skip_settings& skip);
  ~receiver_link();
  receiver_link(const receiver_link&) = delete;
  receiver_link& operator=(const receiver_link&) = delete;

  // ---- Identity and state ----
  const int tcp_socket;  // owned by the rendezvous library: shut down on failure, never closed
  int udp_socket = -1;   // ours: closed at retirement
  uint32_t proof_word_a = 0;
  uint32_t proof_word_b = 0;
  // Feature flags (flags1 masked with each bit); written before the link is queued for
  // admission, read-only afterwards.
  uint32_t features = 0;
  bool has(uint32_t feature) const { return (features & feature) != 0; }

  // The tcp socket failed: nothing more is written to it. Set by the loop and the bridge.
  bool failed() const { return m_failed.load(std::memory_order_acquire); }
  void mark_failed();
  // Every queued message released, later ones released on arrival; set by the sender loop.
  bool retired() const { return m_retired.load(std::memory_order_acquire); }

  // UDP path: written by the probe listener (address before flag), read by the link's loop, the
  // only one that sends from udp_socket (and that closes it, after the listener ended).
  sockaddr_in udp_address{};
  std::atomic<bool> udp_enabled{false};
  std::atomic<int32_t> pacing_ms{0};     // written by the link's loop only, from acknowledgements
  std::atomic<int32_t> show_partial{1};  // the live udp_show_partial, copied by the loop
  // The probe listener's thread; joined by close_udp before the socket is closed.
  zyk::platform::Thread probe_thread;
  // Set by close_udp before it shuts the socket down: an empty read is then the end, not a datagram.
  std::atomic<bool> udp_closing{false};
  // Datagrams the probe listener has looked at (tests wait on it).
  std::atomic<int64_t> probe_datagrams{0};
  // Express packets sent to the receiver, and those the kernel refused (send buffer full).
  std::atomic<int64_t> udp_sent{0};
  std::atomic<int64_t> udp_refused{0};

  // ---- Queues (producers) ----
  // Main queue; blocks a non-interactive capture while the message's window has more than 2
  // frames outstanding on this link.
  void enqueue_main(sb_ptr m);
  // Stream 1 or 2 queue: keeps per window only the newest complete frame.
  void enqueue_secondary(sb_ptr m);
  // A main-stream frame of the window queued now would be dropped by skipping: the window's
  // skipping run outlasts the frames already queued. Only the loop's dequeues change the run
  // meanwhile, and each shortens run and queue alike, so the answer holds until the capture acts.
  bool skips_next_frame(int entry);
  // Whether a geometry message of the window was ever queued to this link.
  bool knows_geometry(int entry);
  // Records whether the link was last told that the window shows nothing; returns what was
  // recorded before.
  bool note_hidden(int entry, bool hidden);
  // Records that the link was given a region of the window's whole client rectangle (since it
  // was last told that the window shows nothing); keeps_region tells whether it was.
  void note_region_given(int entry);
  bool keeps_region(int entry);
  // Stands in for queuing and skipping such a frame: the run is one frame shorter.
  void spoil_next_frame(int entry);
  // Each message as enqueue_main or enqueue_secondary would take it (by its stream), in order,
  // under one lock and with one wake; a non-interactive capture waits once, after the batch.
  void enqueue_batch(std::span<sb_ptr> batch);

  // ---- Consumer (the sender loop) ----
  // How a loop that serves several links is told of work: called (outside the link's locks) by
  // the producer that finds the link parked. Set once, before the link is queued for admission;
  // without it a parked link's waiter is the condition variable of next_message.
  void set_wake(std::function<void()> wake) { m_wake = std::move(wake); }
  // Nothing to take now: the next message queued (or the failure) calls the wake. False when
  // there is work already, or the link failed.
  bool park();
  // The next message to send, after skipping; null once the link failed (the caller retires).
  sb_ptr next_message();
  // As next_message, but null at once when nothing is ready.
  sb_ptr try_next_message();
  // Holds back main-stream data while more than 2 acknowledgement requests are unanswered.
  void wait_ack_window();
  // wait_ack_window would wait now.
  bool ack_window_full();
  // A JRT_ACK is about to go out.
  void ack_sent();
  // The receiver answered one acknowledgement request (or 1500 bytes went by without one).
  void ack_received();
  // Requests are outstanding and none was answered for stall_ns nanoseconds up to now_ns.
  bool ack_stalled(int64_t now_ns, int64_t stall_ns);
  // Releases every queued message and every waiter; later messages are released on arrival.
  void retire();

  // Observers for tests and diagnostics.
  int32_t acks_outstanding();
  int32_t frames_outstanding(int entry);
  uint32_t next_sequence();
  // Messages and payload bytes (raw stripe size for a stripe) on the three queues.
  struct queue_load {
    size_t messages = 0;
    int64_t bytes = 0;
  };
  queue_load queued();
  // Complete frames dropped at enqueue to keep the bound.
  int64_t frames_dropped();
  // Complete frames of one window the main queue keeps at most.
  int32_t frames_kept() const { return m_frames_kept; }

 private:
  static constexpr int32_t kMaxFramesAhead = 2;  // non-interactive wait and ack window
  static constexpr long kAckWaitMs = 1000;

  struct window_counters {
    int32_t frame_ends_queued = 0;
    int32_t skip_lag = 0;
    jrt_skip_state skip = jrt_skip_state::normal;
    int32_t tu_frame_ends = 0;
    int32_t update_frame_ends = 0;
    // The loop has taken part of the window's head frame from the main queue, not its end yet:
    // that frame is on its way and must not lose its tail.
    bool frame_in_progress = false;
    // A geometry message of the window was queued: its pixels may follow.
    bool geometry_queued = false;
    // The last word of the window's visible region was that it shows nothing.
    bool hidden = false;
    // The last word was all of its client rectangle, as it was then.
    bool region_given = false;
  };
  struct secondary_queue {
    std::deque<sb_ptr> messages;
    int32_t total_frame_ends = 0;
    int32_t window_counters::*per_window;
  };

  bool has_work() const;  // under m_main_lock
  void wake_loop();       // a producer found the loop waiting (outside the locks)
  // Under m_main_lock: the loop waits and now has cause to look again; true when it must be woken.
  bool take_waiter();
  void push_main(sb_ptr m, std::deque<sb_ptr>& dropped);  // under m_main_lock
  void note_progress(const sb& m);  // under m_main_lock: m was taken from a queue
  sb_ptr take_message(bool wait);
  sb_ptr take_next();     // under m_main_lock
  void frame_dequeued(const sb& m);
  bool deliver_or_drop(sb& m);  // frame skipping, under m_main_lock
  void append_secondary(secondary_queue& q, sb_ptr m);
  // Unlinks the window's oldest complete frame from the main queue (under m_main_lock).
  void drop_oldest_frame(int entry, std::deque<sb_ptr>& dropped);
  void wait_frames(int entry);
  // The window's counters, made when its first message is queued (under m_main_lock).
  window_counters& counters_of(int entry);
  // Under m_main_lock: the window's counters, null before its first message.
  window_counters* find_counters(int entry);
  // Under m_frames_lock: the window's outstanding frames; the slot is made on first use.
  int32_t& outstanding_slot(int entry);
  int32_t outstanding_of(int entry) const;

  const skip_settings m_skip;
  const int32_t m_frames_kept;
  std::function<void()> m_wake;
  std::atomic<bool> m_failed{false};
  std::atomic<bool> m_retired{false};

  // A plain mutex with its own condition variable: a wake is one futex call and the woken loop
  // takes no second lock. Never taken twice by one thread.
  std::mutex m_main_lock;
  std::condition_variable m_main_changed;
  // The loop is blocked in next_message: only then does a producer notify. Under m_main_lock;
  // cleared by the producer that notifies, so a burst costs one wake.
  bool m_loop_waiting = false;
  uint32_t m_next_seq = 0;
  std::deque<sb_ptr> m_main;
  secondary_queue m_tu{{}, 0, &window_counters::tu_frame_ends};
  secondary_queue m_update{{}, 0, &window_counters::update_frame_ends};
  // Indexed by window entry; grows (under m_main_lock) when a message of a window beyond it is
  // queued, so every window is counted, bounded and skipped.
  std::vector<window_counters> m_windows;
  int64_t m_frames_dropped = 0;

  // Several capturing threads may wait on one link's frames at once, so this signal wakes all.
  Mutex m_frames_lock;
  std::condition_variable_any m_frames_changed;
  // Indexed by window entry; grows under m_frames_lock when a window's first frame end is queued.
  std::vector<int32_t> m_frames_outstanding;

  Mutex m_ack_lock;
  Event m_ack_event;
  int32_t m_acks_outstanding = 0;
  int64_t m_last_ack_move_ns = 0;  // last answer, or the request that ended a quiet spell
  // Read by next_message under the main lock only; written under the ack lock.
  std::atomic<bool> m_no_ack_outstanding{false};
};
