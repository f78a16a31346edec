// The rendezvous library's process-wide objects, built when the library is loaded, in this order:
// the Callerlist, the log stream g_logmsg (unopened), the conference registry and the data-port
// pool (which starts the socket library and settles the coordinator port). Threads use them until
// the process ends, so they are never destroyed (exit runs destructors while threads still run);
// the log is flushed line by line instead of at exit.
#pragma once

#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/export.h"
#include "platform/sync.h"

class Activelist;
class Callerlist;
class Portmanager;

// The per-process log file (/tmp/colog<pid>, /tmp/sendlog<pid>, /tmp/recvlog<pid>) that the
// coordinator, the sender's rendezvous thread and the viewer's entry point open when HBQ_WRITE_LOG
// is present. While it is not open everything written to it is discarded. Every line is written
// whole under the stream's lock and flushed, so lines of different threads never mix.
class ZYK_EXPORT Logstream {
 public:
  Logstream() = default;
  ~Logstream();
  Logstream(const Logstream&) = delete;
  Logstream& operator=(const Logstream&) = delete;

  // Closes an open file first; opens path as a private log file (never follows a link, mode
  // 0600). False when it cannot be opened: the stream then stays closed and silent.
  bool open(const char* path);
  // Opens "<prefix><pid>" (e.g. "/tmp/colog").
  bool open_for_process(const char* prefix);
  void close();
  bool is_open() const { return m_file.load(std::memory_order_acquire) != nullptr; }

  // Writes the parts, streamed one after another, and a line end.
  template <class... Parts>
  void line(const Parts&... parts) {
    if (!is_open()) return;
    std::ostringstream text;
    (text << ... << parts);
    write_line(text.str());
  }
  void write_line(std::string_view text);

 private:
  Mutex m_lock;
  std::atomic<FILE*> m_file{nullptr};
};

ZYK_EXPORT extern Logstream& g_logmsg;

// The conference registry and the data-port pool of this process (only the coordinator fills
// them; the others read the coordinator port).
ZYK_EXPORT extern Activelist& g_activelist;
ZYK_EXPORT extern Portmanager& g_portmanager;

// Library-internal: the registry of live Callers by cookie.
extern Callerlist& g_callerlist;
