// A test's view of the diagnostics sink: while a capture lives, every line of the process goes to
// it instead of the standard error stream. One capture at a time.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace zyk::test {

class log_capture {
 public:
  struct line {
    std::string module;
    zyk::log_level level;
    std::string text;
  };

  log_capture() { zyk::set_log_sink(&log_capture::take, this); }
  ~log_capture() { zyk::set_log_sink(nullptr, nullptr); }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  // Everything captured so far, as it would have been printed.
  std::string text() const {
    std::lock_guard<std::mutex> held(m_lock);
    std::string all;
    for (const line& l : m_lines) all += l.text;
    return all;
  }
  std::vector<line> lines() const {
    std::lock_guard<std::mutex> held(m_lock);
    return m_lines;
  }
  // Captured lines that contain part.
  int count(std::string_view part) const {
    std::lock_guard<std::mutex> held(m_lock);
    int n = 0;
    for (const line& l : m_lines) n += l.text.find(part) != std::string::npos;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> held(m_lock);
    m_lines.clear();
  }

 private:
  static void take(void* self, const char* module, zyk::log_level level, std::string_view text) {
    auto* capture = static_cast<log_capture*>(self);
    std::lock_guard<std::mutex> held(capture->m_lock);
    capture->m_lines.push_back({module, level, std::string(text)});
  }

  mutable std::mutex m_lock;
  std::vector<line> m_lines;
};

}  // namespace zyk::test
