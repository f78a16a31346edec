// Window records of one receiver session, the session's fixed table of them, and the process-wide
// window-info registry (which window belongs to which toplevel, and the toplevel's title).
//
// Threads: the session's TCP loop and UDP reader find or create records (under the table's
// table_lock); the painter thread paints into them. After the lookup, fields are shared as the
// comments say: window_lock (painter thread only) guards size, dirty rectangle, paint counts and
// the swap decision; the painter queue's lock guards frames_queued and the skip fields; the
// fields written by receive threads and read by the painter are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "jrt/libjrt/frame_skip.h"
#include "platform/sync.h"
#include "receiver/engine/session_link.h"

struct window_table;
struct jrt_msg_hdr;

// One box of a visible region, in image coordinates.
struct region_box {
  int16_t left, right, top, bottom;
};

// The wire form of a JRT_VISIBLE_REGION payload: a little-endian int32 box count, then that many
// boxes of four little-endian int16 values (left, right, top, bottom). A region of no boxes says
// that the window shows nothing now (it was unmapped or left the screen): it holds for the
// frames numbered before the message's frame, which the sender drew while the window still
// showed and whose secondary-stream or UDP copies may still come; the window's next frame
// shows it again. When it does, the sender also sends a region of one box, its client rectangle,
// with that frame's number, for receivers that keep a region until another replaces it; here it
// ends with the first frame from then on that it covers whole.
struct region_record {
  std::vector<region_box> boxes;
  int32_t frame = 0;  // the message's frame
};

// Parses a region payload; nullptr when the payload does not hold exactly what its count says.
region_record* parse_visible_region(const void* payload, int32_t length, int32_t frame = 0);

// Whether swapping frame, drawn at x, y, w, h, ends the window's region: one of no boxes or of
// one box covering the frame, once the window reached the region's frame. From then on the
// frames' own rectangles say where the window shows.
bool region_superseded(const region_record* region, int32_t frame, int32_t x, int32_t y,
                       int32_t w, int32_t h);

// Geometry of the UDP frame a tile belongs to: where its rows start and how wide they are. A tile
// keeps the geometry of its own frame, whatever frame the window has moved on to since.
struct tile_geometry {
  int32_t win_x = 0;
  int32_t win_w = 0;
  int32_t mcu_width = 0;
  int32_t mcu_height = 0;
};

struct wndw {
  uint32_t appWindow = 0;       // the sender's window id; the record's key
  uintptr_t localWindow = 0;    // the backend's destination (set by InitializeWindow)
  uintptr_t draw_context = 0;   // the backend's drawing handle (set by InitializeWindow)
  void* patches = nullptr;      // owned by the backend
  void* pending_image = nullptr;  // plug-in backend: newest swap image not yet rendered
  void* current_image = nullptr;  // plug-in backend: swap image rendered last
  Mutex image_lock;               // plug-in backend: pending_image and the hand-over of patches
  int32_t buffer_index = 0;       // which of the backend's two image buffers is painted
  int32_t width = 0;
  int32_t height = 0;
  int32_t dirty_x = 0, dirty_y = 0, dirty_w = 0, dirty_h = 0;  // last frame's rectangle
  Mutex window_lock;
  int32_t use_vnc = 0;      // the session's use_vnc
  int32_t initialised = 0;  // painter thread only: 1 once InitializeWindow found a destination
  int32_t patches_expected = -1;
  int32_t patches_painted = 0;
  Mutex render_lock;  // plug-in backend: held around the viewer's render
  Event render_done;  // plug-in backend: set when the viewer has rendered
  int32_t frames_queued = 0;  // main-stream frame ends waiting in the painter's main queue
  jrt_skip_state skip_state = jrt_skip_state::normal;
  int32_t skip_count = 0;
  region_record* visible_region = nullptr;  // painter thread only; owned
  // UDP frame accounting (the session's UDP reader).
  int32_t udp_frame = -1;
  int32_t udp_tiles = 0;
  bool udp_frame_ended = false;  // the UDP reader's: udp_frame was already ended for the painter
  int32_t win_x = 0, win_y = 0, win_w = 0, win_h = 0;
  std::atomic<int32_t> mcus_remaining{0};  // read by the painter for acknowledgements
  std::atomic<int32_t> percent{0};         // also written by the TCP loop at a frame end
  int32_t mcu_height = 0, mcu_width = 0;
  int32_t mcus_across = 0, mcus_down = 0, mcus_needed = 0, mcus_received = 0;
  std::atomic<uint8_t> udp_in_progress{0};  // set by the UDP reader, cleared by the painter
  // The painter's frame key of this window: stream and frame of its last pixel or frame-end
  // packet. Kept per window so that interleaved windows and sessions never reset each other.
  // Painter threads, under window_lock.
  int32_t key_stream = -1;
  int32_t key_frame = 0;
  bool key_udp = false;  // the key's packets came by UDP
  window_table* table = nullptr;  // the session table that holds the record
  // Backend, painter thread: bytes of the patches it holds that no swap has taken yet.
  int64_t unswapped_bytes = 0;
  // Painter thread, under window_lock: a patch of the current frame failed to decode (the
  // backend's swap reads it; the swap clears it).
  int32_t frame_damaged = 0;
  // Painter thread, under window_lock: the current frame is a UDP frame ended with MCUs missing
  // (shown partially; the backend's swap reads it; the swap clears it).
  int32_t frame_partial = 0;
  // First UDP frame of the window (set once by the UDP reader, -1 before): TCP pixels of the main
  // stream for this frame or a later one are counted as traffic that UDP should have carried.
  std::atomic<int32_t> first_udp_frame{-1};
  // Newest frame number the session's TCP loop saw for the window (-1 before any): the UDP
  // reader measures express packets' frame numbers against it.
  std::atomic<int32_t> tcp_frame{-1};

  wndw() = default;
  ~wndw();
  wndw(const wndw&) = delete;
  wndw& operator=(const wndw&) = delete;
};

struct client_slot;
class Jrt_painter;

// One session's records (at most kWindows, used from the first upward, never removed) and the
// session fields. Never released while its session's packets may still be queued.
struct window_table {
  static constexpr int kWindows = 1600;

  wndw records[kWindows];
  Mutex table_lock;  // serialises lookups and creation
  wndw* last_window = nullptr;
  const char* host = nullptr;
  // Who the session is with, as its lines name it ("the sender at <address>"); written once by
  // the session's reader before its first message is handled.
  char peer[80] = "the sender";
  int32_t udp_port = 0;
  std::vector<client_slot>* slots = nullptr;
  uint32_t probe_word_a = 0;
  uint32_t probe_word_b = 0;
  int32_t window_count = 0;
  int32_t clients = 0;
  std::atomic<int32_t> reliable_ack{0};  // set by the TCP loop, polled by the UDP reader
  int32_t use_vnc = 0;                   // copied into every record created
  Jrt_painter* painter = nullptr;        // where creation queues DP_NEW_WINDOW
  session_ref link;                      // the session's connection, once it is set up
  std::atomic<int32_t> ending{0};        // receiver_end_session was called
  // What the session makes the process hold, under one bound (kSessionHeldBytes): bytes of
  // patches the backend holds for the table's windows that no frame end took yet, of packets
  // waiting in the painter's queues, and of swap images parked for windows the viewer has not
  // registered.
  std::atomic<int64_t> unswapped_bytes{0};
  std::atomic<int64_t> queued_bytes{0};
  std::atomic<int64_t> parked_bytes{0};
  // What the backend keeps for the table's windows (canvases, image buffers, swap images shown
  // or waiting to be), and the painter's decode output for one of its stripes (session_bound.h).
  std::atomic<int64_t> window_bytes{0};
  std::atomic<int64_t> decode_bytes{0};
  std::atomic<int64_t> held_peak{0};  // the most held_bytes() was seen at (session_bound.h)
  int64_t held_bytes() const {
    return unswapped_bytes.load(std::memory_order_relaxed) +
           queued_bytes.load(std::memory_order_relaxed) +
           parked_bytes.load(std::memory_order_relaxed) +
           window_bytes.load(std::memory_order_relaxed) +
           decode_bytes.load(std::memory_order_relaxed);
  }
};

// What one session may make the process hold (window_table::held_bytes). Past it the oldest of
// what it holds goes first (counted and warned): queued packets, parked images, an unfinished
// frame; a window whose buffers would not fit is not drawn.
inline constexpr int64_t kSessionHeldBytes = 512ll << 20;

// nullptr when no memory is available ("HBQ: memory allocation fails\n" is printed).
window_table* window_table_create();

// The record of id, or, with create set, a new one (which queues DP_NEW_WINDOW on the table's
// painter). nullptr when there is none, creation is not allowed, or the table is full (the
// 1601st id; nothing is printed: the caller tells what it does about it).
wndw* find_window(window_table* table, uint32_t id, int create);

// ---- Window-info registry (process-wide, one lock) ------------------------------------------

// Handles JRT_WINDOW_INFO: registers the toplevel (the header's frame word), the window under it,
// and gives the toplevel the title. Takes ownership of title (NUL-terminated; may be null).
int window_info_message(const jrt_msg_hdr& hdr, char* title);
// 1 when registered, 0 when the window was already known (nothing changes).
int window_info_add(uint32_t window, uint32_t parent);
// 1 when the window is registered (its title is now title, owned by the registry), 0 otherwise
// (the caller keeps title).
int window_info_set_title(uint32_t window, char* title);
// The toplevel of a registered window; 0 when the window is not registered.
uint32_t window_info_toplevel(uint32_t window);
// The registered window's parent; 0 when it has none or is not registered.
uint32_t window_info_parent(uint32_t window);
// The title of a registered window, nullptr when none. Titles stay valid for the process's life.
const char* window_info_title(uint32_t window);
