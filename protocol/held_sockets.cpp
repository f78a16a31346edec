#include "protocol/held_sockets.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "platform/net.h"
#include "platform/thread.h"

namespace zyk::rdv {

namespace net = zyk::platform::net;

void Held_sockets::hold(std::unique_ptr<Connection> conn, zyk::place::Origin origin,
                        int64_t until_ns, bool watch) {
  std::lock_guard<Mutex> hold(m_lock);
  if (!m_started) {
    // Never stopped: the holder lives as long as the process.
    m_started = m_poller.open() && zyk::platform::start_detached([this] { run(); });
    if (!m_started) {
      m_poller.close();
      return;  // closed here
    }
  }
  make_room_locked(origin);
  const int sock = conn->get_fd();
  m_held.push_back({std::move(conn), sock, origin, until_ns, watch, {}});
  m_poller.wake();
}

size_t Held_sockets::held() {
  std::lock_guard<Mutex> hold(m_lock);
  return m_held.size();
}

// Oldest first within an origin: the rank is the place in the list.
void Held_sockets::make_room_locked(zyk::place::Origin origin) {
  std::vector<zyk::place::Holder> holders;
  holders.reserve(m_held.size());
  int rank = 0;
  for (const Socket& s : m_held) holders.push_back({s.origin, rank++, true, false});
  const zyk::place::Choice c = zyk::place::choose(holders, origin, {m_total, m_per_origin}, 0);
  if (c.make_way < 0) return;
  auto it = std::next(m_held.begin(), c.make_way);
  net::shutdown_socket(it->sock);  // its peer hears at once; the thread closes it
  m_gone.splice(m_gone.end(), m_held, it);
}

// Lets go what made way or whose time has come, watches what is new; the next time due.
int64_t Held_sockets::tend_locked(int64_t now_ns) {
  for (Socket& s : m_gone) {
    if (s.added) m_poller.remove(s.sock);
  }
  m_gone.clear();
  int64_t next = -1;
  for (auto it = m_held.begin(); it != m_held.end();) {
    if (it->until_ns <= now_ns) {
      if (it->added) m_poller.remove(it->sock);
      if (m_expired) m_expired(*it);
      it = m_held.erase(it);
      continue;
    }
    if (it->watch != it->added) {
      it->added = it->watch ? m_poller.add(it->sock, &*it) : !m_poller.remove(it->sock);
    }
    next = next < 0 ? it->until_ns : std::min(next, it->until_ns);
    ++it;
  }
  return next;
}

void Held_sockets::run() {
  constexpr int kEvents = 64;
  zyk::platform::Poller::Event events[kEvents];
  for (;;) {
    int64_t next;
    {
      std::lock_guard<Mutex> hold(m_lock);
      next = tend_locked(net::deadline_after_ms(0));
    }
    const int64_t left = next < 0 ? -1 : std::max<int64_t>(next - net::deadline_after_ms(0), 0);
    const int n = m_poller.wait(events, kEvents, left);
    std::lock_guard<Mutex> hold(m_lock);
    for (int i = 0; i < n; ++i) {
      auto* s = static_cast<Socket*>(events[i].data);
      // Only this thread erases a watched socket, and only in tend_locked: s is still held, or
      // made way since (then it is in m_gone and nothing more is read).
      if (!s || !events[i].readable || !m_readable) continue;
      bool gone = false;
      for (const Socket& g : m_gone) gone |= &g == s;
      if (gone) continue;
      if (!m_readable(*s)) s->until_ns = 0;  // let go at the next tend
    }
  }
}

}  // namespace zyk::rdv
