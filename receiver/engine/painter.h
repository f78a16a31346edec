// Draw packets and the painter that every session of the process shares.
//
// Producers (each session's TCP loop and UDP reader, and window creation under the session's
// table_lock) build packets and queue them; the painter threads take them, session by session in
// turn (next_packet), decode, paint through the window backend, swap and acknowledge
// (paint_loop). Lock order: a session's table_lock, then queue_lock. queue_lock guards the
// queues, the slots and the in-flight list; it is held by scope, never across a backend call,
// and every signal is given after it is released. A blocked producer holds no lock while it
// waits.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <vector>

#include "common/buffer_pool.h"
#include "jrt/libjrt/rle.h"
#include "patch/zyk_patch.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "receiver/engine/session_link.h"
#include "receiver/engine/window.h"

class decode_reservation;

enum dp_type : int32_t {
  DP_NEW_WINDOW = 0,
  DP_SIZE = 1,
  DP_GEOMETRY = 2,
  DP_PIXELS = 3,
  DP_FRAME_END = 4,
  DP_QUIT = 5,
  DP_VISIBLE_REGION = 6,
  DP_ACK = 7,
};

// One draw packet. It owns u.p.p (released with u.p.free_fn) and u.vble.reg until the painter
// hands them on or a queue rule drops the packet.
struct dp {
  int32_t type = DP_NEW_WINDOW;
  int32_t stream = 0;  // 0, 1 or 2 for DP_PIXELS and DP_FRAME_END; 0 otherwise
  uint8_t is_tiles = 0;
  // Came by UDP (an express packet's tile, or the end of a UDP frame): no proof of its sender, so
  // it never holds up or drops what the session's TCP road carries.
  uint8_t from_udp = 0;
  struct wndw* wndw = nullptr;  // may be absent for DP_QUIT, DP_ACK and DP_FRAME_END
  int32_t frame = 0;
  union {
    struct {
      int32_t codec_param;  // 1 or more: still compressed
      int32_t length;
      int32_t x, y, w, h;
      void* p;
      int32_t mcus;  // tiles: MCUs in the tile, -1 for a tile that came over TCP
      jrt_free_fn free_fn;
    } p;
    struct {
      int32_t x, y, w, h;
    } geom;
    struct {
      int32_t x, y, w, h;
      int32_t count;
      int32_t mcus_missing;  // a UDP frame ended before all its MCUs arrived; 0 otherwise
    } eof;
    struct {
      region_record* reg;
    } vble;
    struct {
      int32_t socket;
      uint32_t window;
    } ack;
  } u{};
  tile_geometry tile;  // tiles: the geometry of the tile's own frame
  // A run-length stripe painted a band per turn: the rows painted so far and where the next
  // band's runs begin.
  int32_t rows_painted = 0;
  rle_cursor next_run;
  session_ref session;  // DP_ACK: the connection to answer on
  // While queued: the session table its bytes are counted in (window_table::queued_bytes).
  window_table* held_table = nullptr;
  int64_t held = 0;
  dp* prev = nullptr;
  dp* next = nullptr;
};

struct dp_queue {
  dp* head = nullptr;
  dp* tail = nullptr;
  int32_t frames = 0;  // DP_FRAME_END packets in the queue
  int32_t taken = 0;   // DP_PIXELS taken since the last DP_FRAME_END taken: a frame in progress
};

// One session's share of the painter: its packets of the main queue, in the order queued, and
// the painting time charged to it. The painter serves the session with a packet waiting that has
// been charged least, so a session's backlog holds another session's next packet back by at most
// the packet being painted (one stripe), and busy sessions share the painter's time evenly.
struct painter_lane {
  const window_table* table = nullptr;  // nullptr: packets of no session's window
  dp_queue queue;
  // Painter ticks spent on the session's packets; raised to the painter's floor when the lane
  // gets work again, so time a session left unused is not saved up against the others.
  int64_t served = 0;
};

// The lane to serve next: of those with a packet queued, the one served least; ties go to the
// first after `last` in lane order (turn by turn while nothing is charged). -1 when no lane has
// a packet.
int painter_next_lane(const painter_lane* lanes, int count, int last);

// The settings the painter works by (from jrt_config, read once when the painter is made).
struct painter_settings {
  int32_t disable_block = 0;
  int32_t block_threshold = 30;
  int32_t verbose = 0;
  int32_t block_verbose = 0;
  int32_t disable_skip = 0;
  int32_t skip_threshold = 4;
  double skip_fraction = 1.0;
  double skip_intercept = 0.0;
  int32_t skip_verbose = 0;
  int32_t decompress_in_receive_thread = 0;

  static painter_settings from_config();
};

class Jrt_painter {
 public:
  static constexpr int kSlots = 32;
  // How long the painter waits for work before it looks at a stalled main-stream frame.
  static constexpr long kStallMs = 1000;

  // Starts thread_count painter threads (the system runs one; tests drive the queues with none).
  explicit Jrt_painter(const painter_settings& settings, int thread_count = 1);
  // Stops the threads, releases every packet still queued.
  ~Jrt_painter();
  Jrt_painter(const Jrt_painter&) = delete;
  Jrt_painter& operator=(const Jrt_painter&) = delete;

  // Builders: each makes a packet and queues it with enqueue.
  void new_window_packet(wndw* w);
  void quit_packet(wndw* w);
  void size_packet(wndw* w, int32_t frame, int32_t width, int32_t height);
  void geometry_packet(wndw* w, int32_t frame, int32_t x, int32_t y, int32_t width, int32_t height);
  void region_packet(wndw* w, int32_t frame, region_record* region);
  void ack_packet(wndw* w, int32_t frame, session_ref session, uint32_t window);
  void pixels_packet(wndw* w, int32_t frame, int32_t codec_param, int32_t x, int32_t y,
                     int32_t width, int32_t height, void* data, int32_t length, int32_t stream,
                     jrt_free_fn free_fn);
  void tiles_packet(wndw* w, int32_t frame, int32_t codec_param, int32_t x, int32_t y,
                    int32_t width, int32_t height, int32_t mcus, void* data, int32_t length,
                    int32_t stream, jrt_free_fn free_fn, const tile_geometry& tile);
  void frame_end_packet(wndw* w, int32_t frame, int32_t count, int32_t x, int32_t y,
                        int32_t width, int32_t height, int32_t stream, int32_t mcus_missing = 0,
                        bool from_udp = false);

  // Queues the packet and wakes the painter. After a main-stream frame end that leaves its
  // window with more than the block threshold of frames queued, the caller blocks until the
  // painter takes a frame end (or stops).
  void enqueue(dp* packet);
  // The next packet to paint, waiting as long as needed; nullptr once the painter stops. The
  // painter threads take packets this way (tests drive the queues with it).
  dp* next_packet();
  // Does what one packet stands for, every band of it, and releases it.
  void handle(dp* packet);
  // One turn: the next packet, or the next band of a large stripe, whose rest goes back to the
  // head of its session's lane; nothing is charged, so sessions with work alternate (tests drive
  // a painter without threads this way). False once the painter stops.
  bool paint_next();
  void paint_loop();

  // From a session thread when its session ends: drops every packet queued for the table's
  // windows and returns once no painter thread is handling one of them. The caller has stopped
  // queueing for the table; after this the painter never touches its records again.
  void drop_session(const window_table* table);

  // Ends the window's current frame (window_lock held).
  void swap(wndw* w);
  void change_geometry(wndw* w, int32_t width, int32_t height);
  void acknowledge(const dp* packet);

  bool quitting() const { return m_quit.load(std::memory_order_acquire) != 0; }
  const painter_settings& settings() const { return m_settings; }
  // Stripes and tiles dropped because they failed to decode.
  int64_t decode_failures() const { return m_decode_failures.load(std::memory_order_relaxed); }

  // Read-only views for tests and diagnostics (take queue_lock).
  int32_t main_frames();
  int32_t stream_frames(int stream);
  int32_t queued_in_slot(int slot, int stream);
  wndw* slot_owner(int slot);
  int32_t frames_queued_of(const wndw* w);
  int32_t queued_packets();
  // Nothing is ready to paint and no painter thread is handling a packet.
  bool idle();
  // Waits until exactly n producers are blocked; false when ms passed first.
  bool wait_blocked(int n, long ms);

 private:
  void start(int thread_count);
  void stop();
  void set_quit();

  int assign_slot(wndw* w);
  dp_queue& stream_queue(int slot, int stream);
  int32_t& stream_frame_count(int stream);
  void empty_queue(dp_queue& q, int stream);
  void recount_streams();
  dp* take_from(dp_queue& q);
  dp* take_from_stream(int stream);
  bool secondary_ready() const;
  bool main_ready() const;
  bool main_in_progress() const;  // a lane's main-stream frame is half taken
  bool ready() const { return main_ready() || m_quit_queue.head || secondary_ready(); }
  painter_lane& lane_of(const window_table* table);
  painter_lane* find_lane(const window_table* table);
  bool stalled() const;
  wndw* abandon_stalled_frame();
  dp* take_next(bool in_flight);
  bool skipped(dp* packet);
  // The painter thread finished a turn of the table's session that took `ticks`; a stripe with
  // bands left (`rest`) goes back to the head of the session's lane.
  void done_with(const window_table* table, int64_t ticks, dp* rest = nullptr);
  // Does one turn of the packet; true when bands of it are left (the packet is kept), else it is
  // released.
  bool handle_turn(dp* packet);
  void drop_packet(dp* packet);
  // Queue accounting of a session's bound (queue_lock held): a queued packet's bytes count in
  // its session's window_table::queued_bytes until it leaves the queues. unlink_and_uncount
  // takes the queue's head out of both.
  void count_queued(dp* packet);
  void uncount_queued(dp* packet);
  dp* unlink_and_uncount(dp_queue& q);
  bool make_room(window_table* table, int64_t bytes, std::vector<dp*>& dropped);

  bool handle_packet(dp* packet);
  bool paint_pixels(dp* packet);
  bool paint_band(dp* packet);
  void decode_failed(wndw* w, int32_t width, int32_t height);
  void paint_tile(dp* packet);
  void frame_end(dp* packet);
  int paint_patch(wndw* w, int32_t x, int32_t y, int32_t width, int32_t height, int32_t mcus,
                  void* pixels, jrt_free_fn pixels_free, const tile_geometry* tile);
  // Hands the packet's decoded pixels to the backend, the reservation given back first; false
  // when the packet has none.
  bool paint_decoded(dp* packet, decode_reservation& room, int32_t mcus, const tile_geometry* tile);
  void count_painted(wndw* w, bool may_swap, bool damaged);

  const painter_settings m_settings;

  // The main queue, one lane per session (created by its first packet, removed when the session
  // is dropped), and the quit packet, taken once no lane has a packet left.
  std::vector<painter_lane> m_lanes;
  int m_last_lane = -1;          // the lane served last
  int64_t m_served_floor = 0;    // the least `served` of a lane when it was chosen, never lowered
  dp_queue m_quit_queue;
  dp_queue m_tu_queues[kSlots];
  dp_queue m_update_queues[kSlots];
  Mutex m_queue_lock;
  std::condition_variable_any m_work;       // ready() or quitting() became true
  std::condition_variable_any m_unblocked;  // a main-stream frame end was taken, or quitting
  std::condition_variable_any m_idle;       // a painter thread finished a packet
  std::condition_variable_any m_blocked_changed;  // tests: m_blocked changed
  int64_t m_frame_ends_taken = 0;  // main-stream frame ends taken while blocking is on
  int32_t m_blocked = 0;           // producers waiting in enqueue
  // Tables whose packets a painter thread is handling right now (one entry per packet).
  std::vector<const window_table*> m_in_flight;
  wndw* m_slot_window[kSlots];
  int32_t m_slot_age[kSlots];
  int32_t m_slot_main_frame[kSlots];
  int32_t m_tu_frames = 0;
  int32_t m_update_frames = 0;
  std::atomic<int32_t> m_quit{0};
  std::atomic<int64_t> m_decode_failures{0};
  std::vector<zyk::platform::Thread> m_threads;
};

// What a queued packet makes the process hold (the packet and the data it owns), and whether a
// session's bound may drop it.
int64_t dp_held_bytes(const dp* packet);
bool dp_droppable(const dp* packet);

// Release functions that travel with received data: TCP payloads, tile copies from express
// packets, decoder output.
void rthd_free(void* p);
void jpeglet_free(void* p);
void patch_free(void* p);

// The receive path's reused buffers, shared by every session of the process: pixel payloads as
// read from a session, and decoded stripes and tiles. Their buffers travel with their packets and
// are released with zyk::buffer_pool::release, from whichever thread (painter or backend) is done
// with them.
zyk::buffer_pool& receiver_payload_pool();
zyk::buffer_pool& receiver_stripe_pool();

// Bytes per pixel of all pixel data, from the last configuration header accepted (always 4).
extern std::atomic<int32_t> receiver_bpp;

// Decode wrappers over the loaded codecs. Non-zero on success; the output (from the stripe pool,
// or nullptr) and its release function come back through out/out_free. Sizes are checked before
// anything is taken.
int decompress_patch(const void* in, int32_t bpp, int32_t width, int32_t x, int32_t y,
                     int32_t height, int32_t length, void** out, jrt_free_fn* out_free,
                     int32_t codec_param);
int decompress_tiles(const void* in, int32_t bpp, int64_t pixel_count, int32_t length,
                     int32_t mcus, int32_t x_offset, int32_t row_width, void** out,
                     jrt_free_fn* out_free, int32_t codec_param);

// The largest decoded stripe or tile the receiver allocates: far above a 16384-pixel-wide stripe
// of 64 rows, well below what a hostile header could ask for.
inline constexpr int64_t kMaxDecodedBytes = 256ll * 1024 * 1024;
// A main-stream run-length stripe whose pixels pass this is decoded and painted a band of rows
// per turn: a band costs the painter about a millisecond, so another session's next packet waits
// that long rather than the seconds a stripe of kMaxDecodedBytes takes, and the decoder's buffer
// stays small. A band is 64 rows of the widest stripe.
inline constexpr int64_t kBandBytes = 4ll * 1024 * 1024;
// Rows of a band of a stripe `width` pixels wide (4 bytes each): at least one.
inline int32_t band_rows(int32_t width) {
  return int32_t(std::max<int64_t>(1, kBandBytes / (4 * std::max<int64_t>(width, 1))));
}
