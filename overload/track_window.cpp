#include "overload/track_window.h"

#include <dlfcn.h>
#include <poll.h>  // POLLIN
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/zyk_common.h"
#include "platform/net.h"
#include "platform/sync.h"

namespace {

constexpr char kRequestName[] = "TrackWindow";
constexpr size_t kRequestNameLength = sizeof kRequestName - 1;  // sent without its NUL
constexpr char kSocketPrefix[] = "VNC_Quorvex_Ext_Session-";
// The answer is read into a buffer of this size; anything but one byte fails.
constexpr size_t kAnswerBuffer = 16;
// A silent extension must not stall the application's rendering thread for long.
constexpr long kAnswerWaitMs = 2000;

Mutex& exchange_lock() {
  static Mutex& lock = *new Mutex;
  return lock;
}
int g_socket = -1;  // under exchange_lock

// A copy of an environment value, read under the environment's lock (a setenv on another thread
// may free the string getenv hands out); nullopt when the key is not set.
std::optional<std::string> env_value(const char* key) {
  std::vector<char> buf(128);
  for (;;) {
    const int n = zyk_env_lookup(key, buf.data(), unsigned(buf.size()));
    if (n < 0) return std::nullopt;
    if (size_t(n) < buf.size()) return std::string(buf.data(), size_t(n));
    buf.resize(size_t(n) + 1);  // longer than the buffer: read it again whole
  }
}

void put_be32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (24 - 8 * i));
}

void put_be64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = uint8_t(v >> (56 - 8 * i));
}

// The display of the calling thread's current GL context when the application has one (the
// capture runs inside its swap), else $DISPLAY (nullopt when it is not set either). Both are
// looked up at run time: the core does not link the GL or X libraries.
std::optional<std::string> application_display() {
  using current_display_fn = void* (*)();
  using display_string_fn = char* (*)(void*);
  auto current = reinterpret_cast<current_display_fn>(dlsym(RTLD_DEFAULT, "glXGetCurrentDisplay"));
  auto name = reinterpret_cast<display_string_fn>(dlsym(RTLD_DEFAULT, "XDisplayString"));
  if (current && name) {
    if (void* display = current()) {
      if (const char* text = name(display)) return text;
    }
  }
  return env_value("DISPLAY");
}

// A directory that only we can have put a socket into.
bool private_directory(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

bool peer_is_us(int fd) {
  uid_t uid;
  return zyk::platform::net::peer_uid(fd, &uid) && uid == geteuid();
}

int connect_path(const std::string& path) {
  const int fd = zyk::platform::net::connect_local_seqpacket(path.c_str());
  if (fd < 0) return -1;
  if (!peer_is_us(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

int connect_extension() {
  const std::optional<std::string> display = application_display();
  const unsigned session = session_id_of_display(display ? display->c_str() : nullptr);
  for (const std::string& path : track_socket_candidates(session)) {
    if (!private_directory(path.substr(0, path.rfind('/')))) continue;
    const int fd = connect_path(path);
    if (fd >= 0) return fd;
  }
  return -1;
}

void drop_connection() {
  if (g_socket >= 0) close(g_socket);
  g_socket = -1;
}

// One request and its answer on the open connection. The connection is dropped when the
// exchange broke off; a complete but negative answer leaves it open.
bool exchange(const std::vector<uint8_t>& request) {
  namespace net = zyk::platform::net;
  const int64_t deadline = net::deadline_after_ms(kAnswerWaitMs);
  const ssize_t sent = zyk::platform::net::send_some(g_socket, request.data(), request.size());
  if (sent != ssize_t(request.size())) {
    drop_connection();
    return false;
  }
  if (net::wait_ready(g_socket, POLLIN, deadline) != 1) {
    drop_connection();
    return false;
  }
  // One packet per answer; MSG_TRUNC makes the result its real length, so a longer one fails.
  uint8_t answer[kAnswerBuffer];
  ssize_t got;
  do {
    got = net::recv_some(g_socket, answer, sizeof answer, MSG_DONTWAIT | MSG_TRUNC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {  // failure or end of file
    drop_connection();
    return false;
  }
  return got == 1 && answer[0] != 0;
}

}  // namespace

unsigned session_id_of_display(const char* display) {
  if (!display) return 0;
  const char* colon = strrchr(display, ':');
  if (!colon) return 0;
  unsigned id = 0;
  for (const char* p = colon + 1; *p >= '0' && *p <= '9'; ++p) {
    if (id > 99999999u) return 0;  // no display has such a number; never wrap into another's
    id = id * 10 + unsigned(*p - '0');
  }
  return id;
}

std::vector<std::string> track_socket_candidates(unsigned session_id) {
  std::vector<std::string> directories;
  const std::optional<std::string> runtime = env_value("XDG_RUNTIME_DIR");
  if (runtime && (*runtime)[0] == '/') directories.push_back(*runtime);
  directories.push_back("/tmp/hbq-" + std::to_string(geteuid()));
  std::vector<std::string> paths;
  for (const std::string& suffix : {std::to_string(session_id), std::string("Console")}) {
    for (const std::string& dir : directories) paths.push_back(dir + "/" + kSocketPrefix + suffix);
  }
  return paths;
}

bool build_track_request(uint32_t window, int flag, const char* text, int text_length,
                         std::vector<uint8_t>* out) {
  if (text_length < 0 || (text_length > 0 && !text)) return false;
  const size_t n = size_t(text_length);
  if (kTrackRequestHeader + n > kTrackRequestMax) return false;
  std::vector<uint8_t> request(kTrackRequestHeader + n);
  request[0] = uint8_t(kRequestNameLength);
  std::memcpy(&request[1], kRequestName, kRequestNameLength);
  put_be32(&request[12], uint32_t(n + 13));
  put_be64(&request[16], uint64_t(int64_t(int32_t(window))));
  request[24] = uint8_t(flag);
  put_be32(&request[25], uint32_t(n));
  if (n) std::memcpy(&request[29], text, n);
  *out = std::move(request);
  return true;
}

bool track_window(uint32_t window, int flag, const char* text, int text_length) {
  std::lock_guard<Mutex> hold(exchange_lock());
  if (g_socket < 0) g_socket = connect_extension();
  if (g_socket < 0) return false;
  std::vector<uint8_t> request;
  if (!build_track_request(window, flag, text, text_length, &request)) return false;
  return exchange(request);
}

void track_window_disconnect() {
  std::lock_guard<Mutex> hold(exchange_lock());
  drop_connection();
}
