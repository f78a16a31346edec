// The frame sender's records: the per-window node, the shared pixel carrier of one stripe and
// the queued message (sb) that every receiver gets per stripe, frame end, acknowledgement
// request or geometry announcement.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "jrt/libjrt/codecs.h"
#include "jrt/libjrt/sender/live_settings.h"
#include "jrt/libjrt/wire.h"
#include "platform/sync.h"
#include "tiles/library/codec_params.h"

// A window's client area in screen coordinates (top-down).
struct client_rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
};

// Express packets in the tile encoder's order, each a whole datagram.
class tile_list {
 public:
  void add(const uint8_t* data, size_t length) {
    m_bytes.insert(m_bytes.end(), data, data + length);
    m_ends.push_back(m_bytes.size());
  }
  void clear() {
    m_bytes.clear();
    m_ends.clear();
  }
  size_t size() const { return m_ends.size(); }
  const uint8_t* data(size_t i) const { return m_bytes.data() + begin(i); }
  size_t length(size_t i) const { return m_ends[i] - begin(i); }

 private:
  size_t begin(size_t i) const { return i == 0 ? 0 : m_ends[i - 1]; }
  std::vector<uint8_t> m_bytes;
  std::vector<size_t> m_ends;
};

// One application window the sender has seen; lives as long as the sender. The capture thread
// that renders the window is the only writer of stripes_in_frame and frame; geometry_changed,
// width and height are written under the sender's window-node list lock.
struct window_node {
  uint32_t window = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t stripes_in_frame = 0;
  bool geometry_changed = false;
  int32_t width = 0;
  int32_t height = 0;
  // Counters start at 1 so that the last tile of every frame can carry the negated number.
  int32_t frame = 1;
  // The window's entry in every receiver's per-window counters, which grow to the largest id
  // they have seen.
  int32_t id = 0;
  // Receivers told that the window showed again keep a region of its whole client rectangle,
  // this one, until another replaces it: the capture's thread's own.
  bool region_given = false;
  client_rect region_rect;
};

// One captured stripe, shared by every receiver's message for it: the pixels are stored once and
// each stream is compressed at most once, by the first sender loop that needs it; the others send
// the same output. Destroyed by the last message that holds it (sent, skipped or purged), through
// shared ownership of the messages.
class pixel_carrier {
 public:
  pixel_carrier(void* pixels, jrt_free_fn free_pixels) : m_pixels(pixels), m_free(free_pixels) {}
  ~pixel_carrier();
  pixel_carrier(const pixel_carrier&) = delete;
  pixel_carrier& operator=(const pixel_carrier&) = delete;

  const void* pixels() const { return m_pixels; }

  // Per stream: the compressed output, its length, its codec word and its releaser (none for an
  // output that is the pixel buffer itself). Written once, by the loop that makes it.
  struct output {
    void* data = nullptr;
    int32_t length = 0;
    int32_t codec_param = 0;
    jrt_free_fn free_fn = nullptr;
    bool failed = false;  // the codec refused the stripe: nothing to send
  };
  // What compressing one stream takes: the same for every receiver, so whichever loop comes first
  // can make it. Set before the first message is queued.
  int32_t width = 0;
  int32_t rows = 0;
  codec_params stream_params[3]{};
  // The other stripes of a frame handed on whole (empty otherwise): a loop that finds its stripe
  // being compressed compresses one of these meanwhile, so a frame's stripes are made side by
  // side and the waiting loops wait once.
  std::shared_ptr<const std::vector<std::weak_ptr<pixel_carrier>>> frame_stripes;

  // The stream's output: made here if nobody has begun it, else waited for (making the frame's
  // other stripes nobody has begun meanwhile). A codec failure is reported here and leaves the
  // output failed.
  const output& output_of(int stream, CompressPatch_fn compress);

  // Held across the stream-0 tile encoding, so exactly one loop does it; never across a send.
  Mutex lock;
  // The stripe's stream-0 express packets (UDP path), made once by the first loop that sends
  // tiles; every UDP receiver's loop then sends them at its own pace. Guarded by lock until
  // tiles_made, read-only after.
  bool tiles_made = false;
  tile_list tiles;
  // Express-packet header template, written before the first message is queued.
  jrt_tile_hdr tile_template{};

 private:
  // kAwaited: being made, and somebody waits for it.
  enum : int { kNotBegun = 0, kMaking = 1, kAwaited = 2, kMade = 3 };
  // Makes the stream's output if nobody has begun it; false when somebody had.
  bool make(int stream, CompressPatch_fn compress);

  output m_outputs[3];
  std::atomic<int> m_state[3]{};

  void* m_pixels;
  jrt_free_fn m_free;
};

// One queued message for one receiver. Owns its payload: a stripe holds a share of its carrier,
// every other payload is static (the acknowledgement request's zeros). Releasing an sb is the
// one release path for sent, skipped, purged and retired messages.
struct sb {
  jrt_msg_hdr header{};
  int32_t stream = JRT_STREAM_MAIN;
  window_node* node = nullptr;  // none for JRT_RELIABLE_ACK
  std::shared_ptr<pixel_carrier> carrier;  // JRT_STRIPE only
  const void* payload = nullptr;           // what goes out after the header (length bytes)
  std::shared_ptr<const void> payload_owner;  // keeps payload alive when it is made for it
  bool has_snapshot = false;
  settings_snapshot snapshot{};
  codec_params params{};  // stripes only: the capture's parameters at the stream's quality

  bool is_frame_end() const { return header.type == JRT_FRAME_END; }
  // The window's entry on the receiver's counters; -1 for a message of no window.
  int entry() const { return node ? node->id : -1; }
};
using sb_ptr = std::unique_ptr<sb>;
