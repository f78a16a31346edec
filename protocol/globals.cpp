// The library's process-wide objects, built in this order when the library is loaded.
#include "protocol/globals.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "common/log.h"
#include "platform/logfile.h"
#include "protocol/activelist.h"
#include "protocol/callerlist.h"
#include "protocol/portmanager.h"
#include "protocol/printable.h"

static const zyk::log vlog("protocol.globals");

namespace {

// Longest log line kept: a whole coordinator message (under 1000 bytes) escaped fits.
constexpr size_t kLogLineMax = 4096;

}  // namespace

// One translation unit, so the order of definition is the order of construction.
Callerlist& g_callerlist = *new Callerlist;
Logstream& g_logmsg = *new Logstream;
Activelist& g_activelist = *new Activelist;
Portmanager& g_portmanager = *new Portmanager;

Logstream::~Logstream() { close(); }

bool Logstream::open(const char* path) {
  std::lock_guard<Mutex> hold(m_lock);
  if (FILE* old = m_file.exchange(nullptr)) std::fclose(old);
  const char* why = nullptr;
  FILE* file = zyk::platform::open_private_log_stream(path, &why);
  if (!file) vlog.always("WARNING: not logging to %s: %s\n", path, why ? why : "");
  m_file.store(file, std::memory_order_release);
  return file != nullptr;
}

bool Logstream::open_for_process(const char* prefix) {
  const std::string path = std::string(prefix) + std::to_string(getpid());
  return open(path.c_str());
}

void Logstream::close() {
  std::lock_guard<Mutex> hold(m_lock);
  if (FILE* old = m_file.exchange(nullptr)) std::fclose(old);
}

void Logstream::write_line(std::string_view text) {
  std::lock_guard<Mutex> hold(m_lock);
  FILE* file = m_file.load(std::memory_order_relaxed);
  if (!file) return;
  // Lines carry peer messages (conference IDs, nicknames): escaped, so a peer cannot forge lines.
  const std::string safe = zyk::rdv::printable(text, kLogLineMax);
  std::fwrite(safe.data(), 1, safe.size(), file);
  std::fputc('\n', file);
  std::fflush(file);
}
