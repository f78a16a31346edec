// Drives a frame_sender the way the rendezvous library and the capture do: paired sockets go to
// bridge() on threads of their own (closed after it returns), synthetic frames go through
// admission, geometry, fan-out and frame end. The codec is the run-length one, counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "jrt/libjrt/sender/frame_sender.h"
#include "tests/support/eventually.h"
#include "tests/support/test_receiver.h"

namespace sender_test {

// Calls of the counting codec and releases of captured pixel buffers, process-wide.
struct counters {
  std::atomic<int64_t> compress_calls{0};
  std::atomic<int64_t> pixels_allocated{0};
  std::atomic<int64_t> pixels_freed{0};
  std::atomic<int32_t> last_keep_alpha{0};
  std::atomic<int64_t> calls_at_quality[101] = {};  // by codec_params quality
};
counters& stats();
void reset_stats();

// Run-length codec that counts its calls and notes the parameters it was given.
int counting_compress(const void* pixels, int bpp, int width, int height, void** out,
                      jrt_free_fn* free_out, int* size_out, int* codec_word,
                      const codec_params* params);
// Sends every stripe raw (codec word 0, the pixels themselves), counting nothing.
int raw_compress(const void* pixels, int bpp, int width, int height, void** out,
                 jrt_free_fn* free_out, int* size_out, int* codec_word, const codec_params* params);

// A stripe buffer from malloc, counted, with its releaser; pixel i holds value seed + i.
void* make_pixels(int width, int rows, uint32_t seed);
void free_pixels(void* p);

inline constexpr uint32_t kWindow = 0x4200001;
inline constexpr int kRootWidth = 1280;
inline constexpr int kRootHeight = 1024;
inline constexpr client_rect kClient{100, 50, 64, 32};

class harness {
 public:
  explicit harness(sender_options options = default_options());
  ~harness();

  static sender_options default_options();

  frame_sender& sender() { return *m_sender; }
  live_settings& live() { return m_live; }

  // A paired socket handed to bridge() on a new thread; returns the receiver's end.
  int pair();
  // The sender's end of the last pair() (valid while its bridge() runs).
  int last_sender_socket() const { return m_last_sender_socket; }
  // bridge() calls still running.
  int bridges_running() const { return m_running.load(); }
  // Waits until at most n bridge() calls run; false after timeout_ms.
  bool wait_bridges(int n, int timeout_ms = jrt_test::kDefaultTimeoutMs);
  // Waits until the sender has n live receivers in its waiting queue or table.
  bool wait_live(int n, int timeout_ms = jrt_test::kDefaultTimeoutMs);

  // One capture of window: admission, geometry, stripes of rows each, frame end; whole_frame
  // hands the stripes and the end on together (fan_out_frame), as a mapped read-back does.
  void capture(uint32_t window = kWindow, const settings_snapshot& snapshot = {},
               int stripes = 4, client_rect rect = kClient, bool whole_frame = false);

 private:
  live_settings m_live;
  std::unique_ptr<frame_sender> m_sender;
  std::vector<std::thread> m_bridges;
  std::atomic<int> m_running{0};
  int m_last_sender_socket = -1;
  uint32_t m_seed = 1;
};

// Threads of this process now (/proc/self/task).
int thread_count();

}  // namespace sender_test
