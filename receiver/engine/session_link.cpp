#include "receiver/engine/session_link.h"

#include <sys/socket.h>

#include "platform/net.h"

ssize_t session_link::send_once(const void* data, size_t length) {
  m_lock.lock();
  const ssize_t sent =
      m_open ? zyk::platform::net::send_some(m_fd, data, length, MSG_DONTWAIT) : -1;
  m_lock.unlock();
  return sent;
}

void session_link::end() {
  m_lock.lock();
  m_open = false;
  m_lock.unlock();
}

void session_link::abort() {
  m_lock.lock();
  if (m_open) zyk::platform::net::shutdown_socket(m_fd);
  m_lock.unlock();
}

bool session_link::ended() {
  m_lock.lock();
  const bool ended = !m_open;
  m_lock.unlock();
  return ended;
}
