// One frame sender and receiver sessions of this process joined over loopback TCP: the sender's
// bridge and each receiver's bridge_receiver run on threads of their own, as the rendezvous
// library would run them; synthetic frames go in through the capture-side calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "jrt/libjrt/sender/frame_sender.h"
#include "receiver/engine/receiver.h"

namespace receiver_loopback {

enum class codec { run_length, patch };
const char* codec_name(codec c);

inline constexpr int kRootWidth = 2560;
inline constexpr int kRootHeight = 1600;
// The bound on a wait for the chain (a session admitted, frames shown, a session ended).
inline constexpr int kWaitMs = 120000;

// One frame's stripes, bottom stripe first, each rect.w x rows x 4 bytes with rows bottom-up
// (as the capture reads them); top_rows[i] is stripe i's top row on the screen.
struct frame_pixels {
  std::vector<std::vector<uint8_t>> stripes;
  std::vector<int32_t> top_rows;
};
// Content that compresses like a desktop (runs, edges, some noise). With alpha false the fourth
// byte is 0, which the run-length codec does not carry.
frame_pixels make_frame(const client_rect& rect, int stripes, uint32_t seed, bool alpha);

class harness {
 public:
  explicit harness(codec c, bool interactive = false);
  ~harness();  // ends every session still running and waits for all threads
  harness(const harness&) = delete;
  harness& operator=(const harness&) = delete;

  // Pairs a new receiver session with the sender; false when it did not get admitted in time.
  bool add_session();
  // One capture of the window: admission, geometry, the stripes, frame end.
  void capture(uint32_t window, const client_rect& rect, const frame_pixels& frame);

  frame_sender& sender() { return *m_sender; }
  Jrt_receiver& receiver(size_t i) { return *m_sessions[i]->rx; }
  int receiver_socket(size_t i) const { return m_sessions[i]->receiver_fd; }
  bool session_ended(size_t i) const { return m_sessions[i]->ended.load(); }
  bool sender_side_ended(size_t i) const { return m_sessions[i]->bridge_returned.load(); }
  size_t sessions() const { return m_sessions.size(); }
  settings_snapshot& snapshot() { return m_snapshot; }
  // CPU seconds used so far by the sender's writers (every link's loop) and by session i's
  // receiver session thread (while it runs).
  double sender_writers_cpu() const;
  double receiver_session_cpu(size_t i) const;

 private:
  struct session {
    std::unique_ptr<Jrt_receiver> rx;
    int sender_fd = -1;
    int receiver_fd = -1;
    std::atomic<bool> ended{false};
    std::atomic<bool> bridge_returned{false};
    std::thread sender_side;
    std::thread receiver_side;
  };

  live_settings m_live;
  std::unique_ptr<frame_sender> m_sender;
  std::vector<std::unique_ptr<session>> m_sessions;
  settings_snapshot m_snapshot;
};

// CPU seconds of the calling thread.
double this_thread_cpu();

}  // namespace receiver_loopback
