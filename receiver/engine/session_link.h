// A receiver session's TCP connection as seen from outside the session thread (the painter's
// acknowledgements). Shared by the session and every acknowledgement request it queued; once the
// session has ended nothing is sent on the descriptor, which the session's caller then closes and
// the system may reuse.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "platform/sync.h"

class session_link {
 public:
  explicit session_link(int fd) : m_fd(fd) {}
  session_link(const session_link&) = delete;
  session_link& operator=(const session_link&) = delete;

  int fd() const { return m_fd; }
  // One send of the bytes, never blocking: a peer that stopped reading must not stall the painter
  // that serves every session. Bytes sent; -1 when the session has ended or the send failed.
  ssize_t send_once(const void* data, size_t length);
  // From the session thread when the session is over: no send starts after this returns.
  void end();
  bool ended();
  // From any thread: makes the session's reads fail (shutdown), so that its thread ends the
  // session. Does nothing once the session has ended.
  void abort();

 private:
  Mutex m_lock;  // guards m_open; held across a send, so that end() waits for one under way
  const int m_fd;
  bool m_open = true;
};

using session_ref = std::shared_ptr<session_link>;
