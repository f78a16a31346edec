// The registry of live Callers by cookie.
#include "protocol/callerlist.h"

#include <mutex>

#include "protocol/caller.h"

Callerlist::Callerlist() = default;

// The counter runs on through the whole 32-bit range before it wraps, so a withdrawn cookie stays
// out of use as long as possible; a live one is skipped.
uint32_t Callerlist::enter(Caller* caller) {
  std::lock_guard<Mutex> hold(m_lock);
  while (m_next == 0 || m_callers.count(m_next)) ++m_next;
  uint32_t cookie = m_next++;
  m_callers.emplace(cookie, Entry{caller, false, {}, 0});
  return cookie;
}

void Callerlist::withdraw(Caller* caller) {
  std::lock_guard<Mutex> hold(m_lock);
  auto it = m_callers.find(caller->cookie());
  if (it != m_callers.end() && it->second.caller == caller) m_callers.erase(it);
}

void Callerlist::publish(uint32_t cookie, const std::string& conf_id, int role,
                         uint32_t address) {
  std::lock_guard<Mutex> hold(m_lock);
  auto it = m_callers.find(cookie);
  if (it == m_callers.end()) return;
  it->second.published = true;
  it->second.conf_id = conf_id;
  it->second.role = role;
  it->second.address = address;
}

void Callerlist::unpublish(uint32_t cookie) {
  std::lock_guard<Mutex> hold(m_lock);
  auto it = m_callers.find(cookie);
  if (it != m_callers.end()) it->second.published = false;
}

bool Callerlist::matches(const Entry& entry, const std::string* conf_id, int role) const {
  if (!conf_id) return true;
  return entry.published && entry.role == role && entry.conf_id == *conf_id;
}

bool Callerlist::forward(uint32_t cookie, const std::string& message, const std::string* conf_id,
                         int role) {
  std::lock_guard<Mutex> hold(m_lock);
  auto it = m_callers.find(cookie);
  if (cookie == 0 || it == m_callers.end() || !matches(it->second, conf_id, role)) return false;
  it->second.caller->send(message);
  return true;
}

void Callerlist::hang_up(uint32_t cookie) {
  std::lock_guard<Mutex> hold(m_lock);
  auto it = m_callers.find(cookie);
  if (cookie != 0 && it != m_callers.end()) it->second.caller->hang_up();
}

bool Callerlist::live(uint32_t cookie, const std::string* conf_id, int role) {
  std::lock_guard<Mutex> hold(m_lock);
  auto it = m_callers.find(cookie);
  return cookie != 0 && it != m_callers.end() && matches(it->second, conf_id, role);
}

uint32_t Callerlist::address(uint32_t cookie) {
  std::lock_guard<Mutex> hold(m_lock);
  auto it = m_callers.find(cookie);
  return it != m_callers.end() && it->second.published ? it->second.address : 0;
}

size_t Callerlist::size() {
  std::lock_guard<Mutex> hold(m_lock);
  return m_callers.size();
}
