// Test peers that speak the frame transport over loopback, for tests of either end.
//
// test_receiver is the receiver's side driven step by step by the test: configuration reply,
// handshake echo, message reading, acknowledgements. auto_receiver runs the same steps on a
// thread of its own, answers every acknowledgement request at once and counts what arrived.
// Every wait is bounded (a timeout in milliseconds); nothing here ends the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "jrt/libjrt/wire.h"

namespace jrt_test {

// Two connected TCP sockets over 127.0.0.1 (a listener on a free port, closed again).
struct socket_pair {
  int sender = -1;
  int receiver = -1;
};
socket_pair loopback_pair();

// shutdown + close when fd is open; sets it to -1.
void close_fd(int& fd);

// Milliseconds every single wait of these peers allows by default.
inline constexpr int kDefaultTimeoutMs = 5000;

class test_receiver {
 public:
  // Takes ownership of socket.
  explicit test_receiver(int socket, int timeout_ms = kDefaultTimeoutMs);
  ~test_receiver();
  test_receiver(const test_receiver&) = delete;
  test_receiver& operator=(const test_receiver&) = delete;

  struct message {
    jrt_msg_hdr header;
    std::vector<uint8_t> payload;
  };

  // Reads the sender's jrt_cfg_hdr.
  bool read_config(jrt_cfg_hdr* out = nullptr);
  // Replies with a RemoteseatInfo (a receiver's usual one unless given).
  bool send_info(const RemoteseatInfo& info = RemoteseatInfo{});
  // Reads the 4-byte handshake and sends the same bytes back.
  bool echo_handshake(uint32_t* word = nullptr);
  // All three, with flags1 as the receiver's features.
  bool join(uint32_t flags1 = JRT_RECEIVER_FLAGS, jrt_cfg_hdr* config = nullptr);

  // One message: header and its payload (at most JRT_MAX_PAYLOAD bytes).
  bool read_message(message& m);
  // Reads messages until one of the type arrives; the ones before are appended to skipped.
  bool read_until(int32_t type, message& m, std::vector<message>* skipped = nullptr);
  // One ack_msg for a JRT_ACK of frame.
  bool send_ack(int32_t frame, uint8_t percent = 100);
  bool send_bytes(const void* data, size_t length);
  // Whether the sender closed or shut the connection down (reads end of stream within timeout).
  bool sees_end_of_stream();

  int fd() const { return m_fd; }
  void set_timeout(int timeout_ms) { m_timeout_ms = timeout_ms; }
  void close();

 private:
  bool read_exact(void* buffer, size_t length);

  int m_fd;
  int m_timeout_ms;
  uint32_t m_ack_seq = 0;
};

// A receiver on its own thread: joins, then reads every message and answers each JRT_ACK.
class auto_receiver {
 public:
  struct stats {
    bool joined = false;
    bool ended = false;  // the connection ended (closed by either side, or an error)
    std::map<int32_t, int64_t> by_type;  // messages per wire type
    int64_t payload_bytes = 0;
    int32_t last_frame = 0;
    std::map<int32_t, std::set<int32_t>> codec_words;  // by pixel message type: the words seen
    int64_t count(int32_t type) const {
      auto it = by_type.find(type);
      return it == by_type.end() ? 0 : it->second;
    }
  };

  // Takes ownership of socket. ack_delay_ms holds every answer back that long.
  explicit auto_receiver(int socket, uint32_t flags1 = JRT_RECEIVER_FLAGS, int ack_delay_ms = 0);
  ~auto_receiver();
  auto_receiver(const auto_receiver&) = delete;
  auto_receiver& operator=(const auto_receiver&) = delete;

  stats snapshot();
  // Waits until done(stats) holds; false after timeout_ms.
  bool wait_for(const std::function<bool(const stats&)>& done, int timeout_ms = kDefaultTimeoutMs);
  // Ends the connection from the receiver's side and waits for the thread.
  void stop();

 private:
  void run(uint32_t flags1, int ack_delay_ms);

  test_receiver m_peer;
  std::mutex m_lock;
  stats m_stats;
  std::atomic<bool> m_stopping{false};
  std::thread m_thread;
};

}  // namespace jrt_test
