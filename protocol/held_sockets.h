// Sockets held without a thread of their own until their time, all watched by one thread on a
// platform::Poller: the mini coordinator's refused callers (held unanswered until their penalty
// ends) and its served viewers' sockets after their sessions (their "first message" read, then
// held for the linger time). Bounded in all and per origin; a newcomer always finds room, by the
// shared rule (protocol/shared_place.h): past its origin's cap its own oldest goes, past the total
// the oldest of the origin holding most.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "platform/export.h"
#include "platform/poller.h"
#include "platform/sync.h"
#include "protocol/connection.h"
#include "protocol/shared_place.h"

namespace zyk::rdv {

class ZYK_EXPORT Held_sockets {
 public:
  struct Socket {
    std::unique_ptr<Connection> conn;  // closes the socket when let go
    int sock;
    zyk::place::Origin origin;
    int64_t until_ns;     // monotonic: let go then
    bool watch;           // readable() hears of its input
    std::string message;  // the owner's
    bool added = false;   // watched by the poller
  };
  // One step of reading a watched socket that has input, on the holder's thread with its lock
  // held; false lets it go now. It may change until_ns and stop watching.
  using Readable = std::function<bool(Socket&)>;
  // A socket let go at its time.
  using Expired = std::function<void(const Socket&)>;

  Held_sockets(size_t total, size_t per_origin, Readable readable = {}, Expired expired = {})
      : m_total(total), m_per_origin(per_origin), m_readable(std::move(readable)),
        m_expired(std::move(expired)) {}
  Held_sockets(const Held_sockets&) = delete;
  Held_sockets& operator=(const Held_sockets&) = delete;

  // Takes conn (closing it in time, at once when no thread can watch it).
  void hold(std::unique_ptr<Connection> conn, zyk::place::Origin origin, int64_t until_ns,
            bool watch);
  size_t held();

 private:
  void make_room_locked(zyk::place::Origin origin);
  void run();
  int64_t tend_locked(int64_t now_ns);

  const size_t m_total;
  const size_t m_per_origin;
  Readable m_readable;
  Expired m_expired;
  Mutex m_lock;
  std::list<Socket> m_held;  // oldest first
  std::list<Socket> m_gone;  // made way: let go by the thread (it watches them)
  zyk::platform::Poller m_poller;
  bool m_started = false;
};

}  // namespace zyk::rdv
