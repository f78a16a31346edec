// The VNC server extension's side of "TrackWindow", for tests and the demo: listens
// on a Unix-domain SOCK_SEQPACKET socket, takes one request per packet from peers of our own user
// and answers each with one byte (1: tracked, 0: refused).
//
// Threads: one service thread (poll over the listener and every connection) runs the handler;
// start and stop from one owner thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct track_request {
  int64_t window = 0;
  int flag = 0;
  std::string text;  // the single-sign-on text, without its NUL
};

// One well-formed request: name "TrackWindow", lengths that agree with the packet, a text that
// ends with its NUL. False for anything else.
bool parse_track_request(const uint8_t* data, size_t length, track_request* out);

// How the server answers a well-formed request (a malformed one always gets 0). The modes other
// than track exist for the client's tests.
enum class answer_mode { track, refuse, two_bytes, silent, hang_up };

class ext_server {
 public:
  using handler = std::function<void(const track_request&)>;

  explicit ext_server(answer_mode mode = answer_mode::track, handler on_request = {});
  ~ext_server();
  ext_server(const ext_server&) = delete;
  ext_server& operator=(const ext_server&) = delete;

  // Listens at path (a stale socket file there is replaced) and starts the service thread.
  bool start(const std::string& path);
  // Stops the thread, closes every connection and removes the socket file.
  void stop();

  int requests() const { return m_requests.load(); }     // well-formed requests seen
  int connections() const { return m_connections.load(); }  // connections accepted

 private:
  void run();
  void serve(int fd, bool* keep);

  answer_mode m_mode;
  handler m_handler;
  std::string m_path;
  int m_listener = -1;
  int m_wake[2] = {-1, -1};
  std::thread m_thread;
  std::atomic<int> m_requests{0};
  std::atomic<int> m_connections{0};
};
