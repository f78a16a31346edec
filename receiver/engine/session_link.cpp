/*
 * Every member takes the same lock, so end() waits for a send already under way, and once it
 * returns neither send_once nor abort touches the descriptor, which may then be closed and reused.
 */
#include "receiver/engine/session_link.h"

#include <sys/socket.h>

#include <mutex>

#include "platform/net.h"

ssize_t session_link::send_once(const void* data, size_t length) {
  std::lock_guard<Mutex> hold(m_lock);
  return m_open ? zyk::platform::net::send_some(m_fd, data, length, MSG_DONTWAIT) : -1;
}

void session_link::end() {
  std::lock_guard<Mutex> hold(m_lock);
  m_open = false;
}

void session_link::abort() {
  std::lock_guard<Mutex> hold(m_lock);
  if (m_open) zyk::platform::net::shutdown_socket(m_fd);
}

bool session_link::ended() {
  std::lock_guard<Mutex> hold(m_lock);
  return !m_open;
}
