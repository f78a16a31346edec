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
  std::unique_lock<Mutex> lock(m_lock);
  auto it = m_callers.find(caller->cookie());
  if (it == m_callers.end() || it->second.caller != caller) return;
  // The entry stays until the sends to its Caller are over, so its cookie is not handed out again
  // meanwhile; they end within the Caller's send limit.
  it->second.withdrawn = true;
  m_released.wait(lock, [&] { return it->second.held == 0; });
  m_callers.erase(it);
}

void Callerlist::publish(uint32_t cookie, const std::string& conf_id, int role,
                         Peer_origin origin) {
  std::lock_guard<Mutex> hold(m_lock);
  auto it = m_callers.find(cookie);
  if (it == m_callers.end()) return;
  it->second.published = true;
  it->second.conf_id = conf_id;
  it->second.role = role;
  it->second.origin = origin;
}

void Callerlist::unpublish(uint32_t cookie) {
  std::lock_guard<Mutex> hold(m_lock);
  auto it = m_callers.find(cookie);
  if (it != m_callers.end()) it->second.published = false;
}

bool Callerlist::matches(const Entry& entry, const std::string* conf_id, int role) const {
  if (entry.withdrawn) return false;
  if (!conf_id) return true;
  return entry.published && entry.role == role && entry.conf_id == *conf_id;
}

Caller* Callerlist::hold(uint32_t cookie, const std::string* conf_id, int role) {
  std::lock_guard<Mutex> lock(m_lock);
  auto it = m_callers.find(cookie);
  if (cookie == 0 || it == m_callers.end() || !matches(it->second, conf_id, role)) return nullptr;
  ++it->second.held;
  return it->second.caller;
}

void Callerlist::release(uint32_t cookie) {
  std::lock_guard<Mutex> lock(m_lock);
  auto it = m_callers.find(cookie);  // still there: withdraw waits for this release
  if (it != m_callers.end() && --it->second.held == 0 && it->second.withdrawn) {
    m_released.notify_all();
  }
}

// The send waits for room in the target's socket (up to its send limit) with no registry lock
// held: a Caller that takes nothing delays no forward, registration or pairing of anyone else.
bool Callerlist::forward(uint32_t cookie, const std::string& message, const std::string* conf_id,
                         int role) {
  Caller* target = hold(cookie, conf_id, role);
  if (!target) return false;
  target->send(message);
  release(cookie);
  return true;
}

// Hanging up takes the target's write lock, which a send to it may hold: outside the lock too.
void Callerlist::hang_up(uint32_t cookie) {
  Caller* target = hold(cookie, nullptr, 0);
  if (!target) return;
  target->hang_up();
  release(cookie);
}

bool Callerlist::live(uint32_t cookie, const std::string* conf_id, int role) {
  std::lock_guard<Mutex> hold(m_lock);
  auto it = m_callers.find(cookie);
  return cookie != 0 && it != m_callers.end() && matches(it->second, conf_id, role);
}

Peer_origin Callerlist::origin(uint32_t cookie) {
  std::lock_guard<Mutex> hold(m_lock);
  auto it = m_callers.find(cookie);
  return it != m_callers.end() && it->second.published ? it->second.origin : Peer_origin{};
}

size_t Callerlist::size() {
  std::lock_guard<Mutex> hold(m_lock);
  return m_callers.size();
}
