// Caller endpoint: construction, the reader thread, send and receive.
#include "protocol/caller.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/log.h"
#include "common/zyk_common.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "protocol/activelist.h"
#include "protocol/bridge.h"
#include "protocol/callerlist.h"
#include "protocol/coord_pairings.h"
#include "protocol/globals.h"
#include "protocol/messages.h"
#include "protocol/portmanager.h"
#include "protocol/printable.h"
#include "protocol/shared_place.h"

static const zyk::log vlog("protocol.caller");

namespace {

// 998 bytes of data and the terminating NUL.
constexpr unsigned kReaderBuffer = 999;
constexpr int kCoordBufferSize = 1048576;
// How often a reader that waits for room in its queue looks again, should a wake-up be missed.
constexpr long kRoomRecheckMs = 100;

struct Shared_limits {
  Mutex lock;
  Caller::Limits limits;
};

Shared_limits& shared_limits() {
  static Shared_limits& s = *new Shared_limits;  // read by threads that outlive exit
  return s;
}

// Unknown when the peer is gone already.
Peer_origin read_peer(int sock) {
  Peer_origin origin;
  peer_origin_of(sock, &origin);
  return origin;
}

}  // namespace

int launch_thread(Thread_slot& slot, Thread_routine routine, void* arg) {
  if (slot.joinable()) return EBUSY;  // a slot holds one thread; the old one is never lost
  errno = 0;
  if (!slot.start([routine, arg] { return routine(arg); })) return errno ? errno : EAGAIN;
  return 0;
}

Caller::Caller(void* callback, void* user) {
  construct("caller no-arg constructor\n");
  m_callback = reinterpret_cast<JoinCallback>(callback);
  m_user = user;
  m_cookie = g_callerlist.enter(this);
}

Caller::Caller() {
  construct("caller no-arg constructor\n");
  m_cookie = g_callerlist.enter(this);
}

Caller::Caller(int accepted_socket, const Peer_origin& origin) : m_peer_origin(origin) {
  construct("caller fd constructor\n");
  m_coord = std::make_unique<Connection>(accepted_socket);
  m_accepted = true;
  m_cookie = g_callerlist.enter(this);
}

Caller::Caller(int accepted_socket) : Caller(accepted_socket, read_peer(accepted_socket)) {}

void Caller::construct(const char* trace) {
  vlog.trace("%s", trace);
  vlog.trace("caller mutex inited\n");
  m_coord = std::make_unique<Connection>();
}

Caller::~Caller() {
  g_callerlist.withdraw(this);
  vlog.trace("destroying caller\n");
  m_closing.store(1);
  if (m_reader.joinable()) {
    end_coord_connection();
    m_reader.join();
  } else {
    end_coord_connection();
    g_activelist.leave(this);
  }
  // The bridge thread runs on this Caller's callback and peer connection; a data-port servicer
  // reports through this Caller until it has sent its report.
  if (m_bridge.joinable()) m_bridge.join();
  if (!m_accepted) wait_remoteseat_reports(this);
  if (m_accepted) coord_pairings().gone(m_cookie);
  forget_key();
  delete m_peer;
  m_peer = nullptr;
}

void Caller::end_coord_connection() {
  // Under the write lock, as the reader's own close, so the descriptor is never one reused by
  // someone else. With a reader running, waking it is enough: it closes the connection itself.
  {
    std::lock_guard<Mutex> hold(m_write_lock);
    if (!m_reader.joinable()) {
      m_coord->Close();
    } else if (m_coord->get_fd() > 0) {
      zyk::platform::net::shutdown_socket(m_coord->get_fd());
    }
  }
  // A reader waiting for room in the queue reads nothing, so the shutdown alone does not reach it.
  m_room_event.signal();
}

Caller::Limits Caller::limits() {
  Shared_limits& s = shared_limits();
  std::lock_guard<Mutex> hold(s.lock);
  return s.limits;
}

void Caller::set_limits(const Limits& limits) {
  Shared_limits& s = shared_limits();
  std::lock_guard<Mutex> hold(s.lock);
  s.limits = limits;
}

int Caller::coord_port() { return g_portmanager.coord_port(); }

bool Caller::add() { return g_activelist.enter(this); }

int Caller::accept(int quiet) { return m_coord->accept(0, quiet); }

int Caller::listen(int port, int backlog, int use_existing) {
  return m_coord->listen(port, backlog, use_existing);
}

int Caller::connect(int port, const char* host, int role, const char* nickname,
                    const char* conf_id, const char* key) {
  {
    std::lock_guard<Mutex> hold(m_ident_lock);
    m_nickname = nickname ? nickname : "";
    m_host = host ? host : "";
    m_conf_id = conf_id ? conf_id : "";
    OPENSSL_cleanse(m_key.data(), m_key.size());
    m_key = key ? key : "";
  }
  m_role.store(role);
  return m_coord->connect(port, m_host.c_str(), kCoordBufferSize);
}

int Caller::startreadthread() {
  launch_thread(m_reader, &Caller::s_readthread, this);
  return 1;
}

int Caller::s_readthread(void* caller) {
  static_cast<Caller*>(caller)->readthread();
  return 0;
}

std::string Caller::conf_id() const {
  std::lock_guard<Mutex> hold(m_ident_lock);
  return m_conf_id;
}

std::string Caller::nickname() const {
  std::lock_guard<Mutex> hold(m_ident_lock);
  return m_nickname;
}

std::string Caller::key() const {
  std::lock_guard<Mutex> hold(m_ident_lock);
  return m_key;
}

void Caller::forget_key() {
  std::lock_guard<Mutex> hold(m_ident_lock);
  OPENSSL_cleanse(m_key.data(), m_key.size());
  m_key.clear();
}

void Caller::set_conf_id(const std::string& id) {
  std::lock_guard<Mutex> hold(m_ident_lock);
  m_conf_id = id;
}

void Caller::set_nickname(const std::string& name) {
  std::lock_guard<Mutex> hold(m_ident_lock);
  m_nickname = name;
}

bool Caller::queue_message(const char* text) {
  ++m_message_count;
  vlog.trace("caller read thread going for lock\n");
  std::lock_guard<Mutex> hold(m_queue_lock);
  vlog.trace("caller read thread got lock\n");
  while (m_queue.size() >= kQueueBound) {
    if (m_closing.load()) return false;
    m_room_event.wait_unlocked(m_queue_lock, kRoomRecheckMs);
  }
  m_queue.emplace_back(text);
  m_most_queued = std::max(m_most_queued, m_queue.size());
  g_logmsg.line("pushing: ", text);
  vlog.trace("caller read thread signaling\n");
  m_queue_event.signal();
  vlog.trace("caller read thread unlocking\n");
  return true;
}

size_t Caller::most_queued() {
  std::lock_guard<Mutex> hold(m_queue_lock);
  return m_most_queued;
}

// Cuts the byte stream at NULs. An unfinished message waits at the buffer start for the rest of
// its bytes; one that outgrows the buffer is dropped up to its NUL, and reading goes on. While the
// queue is full the reader waits before it queues the next message, and reads nothing meanwhile.
void Caller::readthread() {
  const std::string id = conf_id();
  g_logmsg.line("caller read thread here ");
  g_logmsg.line("caller read thread here for conference ", id);
  vlog.trace("caller read thread here for conference %s\n", zyk::rdv::printable(id).c_str());

  char buffer[kReaderBuffer];
  unsigned held = 0;       // bytes of an unfinished message at the buffer start
  bool discarding = false; // inside an over-long message, dropping bytes up to its NUL
  bool warned = false;
  bool stopped = false;    // the conversation ended while the reader waited for room
  while (true) {
    int got = m_coord->read(buffer + held, kReaderBuffer - 1 - held);
    if (got > 0) {
      buffer[held + got] = '\0';
      vlog.trace("caller read thread got %s\n", zyk::rdv::printable(buffer).c_str());
      unsigned end = held + static_cast<unsigned>(got);
      unsigned start = 0;
      for (unsigned i = held; i < end && !stopped; ++i) {
        if (buffer[i] != '\0') continue;
        if (discarding) {
          discarding = false;
        } else {
          stopped = !queue_message(buffer + start);
        }
        start = i + 1;
      }
      if (discarding) {
        held = 0;
      } else if (start < end) {
        held = end - start;
        if (start > 0) {
          vlog.trace("HBQ: COPYING FRAGMENT %s\n", zyk::rdv::printable(buffer + start).c_str());
          std::memmove(buffer, buffer + start, held);
        }
        if (held == kReaderBuffer - 1) {
          // No room left for its NUL: the message is longer than any the protocol knows.
          if (!warned) {
            vlog.every_second().warn(__LINE__, "dropping an over-long coordinator message");
            warned = true;
          }
          held = 0;
          discarding = true;
        }
      } else {
        held = 0;
      }
    }
    const bool ended =
        got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    if (got < 0 && ended) vlog.trace("read returns %d errno=%d %x\n", got, errno, errno);
    if (ended || stopped || m_closing.load()) {
      {
        // Under the write lock, so no send can meet the descriptor while it is closed and reused.
        std::lock_guard<Mutex> hold(m_write_lock);
        m_coord->Close();
      }
      // The flag and the end marker together, so a receiver that finds the flag set has either
      // taken the marker already or finds it queued.
      std::lock_guard<Mutex> hold(m_queue_lock);
      m_closing.store(1);
      m_queue.emplace_back();
      m_queue_event.signal();
      break;
    }
  }

  g_logmsg.line("caller ", cookie_token(m_cookie), "type ", m_role.load(), " read thread exiting ",
                m_message_count, " messages for ", id);
  vlog.trace("caller read thread exiting\n");
  g_activelist.leave(this);
}

int Caller::send(const std::string& message) const {
  namespace net = zyk::platform::net;
  const Limits bounds = limits();
  const long limit_ms = m_accepted ? bounds.peer_send_ms : bounds.own_send_ms;
  std::lock_guard<Mutex> hold(m_write_lock);
  int sent = 0;
  const int fd = m_coord->get_fd();
  if (fd > 0) {
    const size_t length = message.size() + 1;
    if (net::send_all_until(fd, message.c_str(), length, net::deadline_after_ms(limit_ms))) {
      sent = static_cast<int>(length);
    } else {
      // Under the write lock the descriptor is still this connection's (the reader closes it
      // under the same lock); waking the reader ends the conversation.
      vlog.trace("caller %08x: message not taken (%d), hanging up\n", m_cookie, errno);
      net::shutdown_socket(fd);
    }
  }
  g_logmsg.line(cookie_token(m_cookie), " sending ", message);
  return sent;
}

int Caller::receive(std::string& out, double timeout_ms) {
  return receive_until(out, timeout_ms, -1);
}

int Caller::receive_until(std::string& out, double timeout_ms, long give_up_ms) {
  const long interval = std::max(10L, 1 + static_cast<long>(timeout_ms / 1000));
  const int64_t deadline =
      give_up_ms < 0 ? -1 : zyk::platform::monotonic_ticks() + int64_t{give_up_ms} * 1000000;
  vlog.trace("caller requesting lock for receive\n");
  std::lock_guard<Mutex> hold(m_queue_lock);
  vlog.trace("caller receive got lock, entering timedwait\n");
  while (m_queue.empty()) {
    if (m_closing.load()) return 0;
    if (deadline >= 0 && zyk::platform::monotonic_ticks() >= deadline) {
      vlog.trace("caller timed out %s\n", zyk::rdv::printable(out).c_str());
      g_logmsg.line("caller receive timed out  ", out);
      return 0;
    }
    m_queue_event.wait_unlocked(m_queue_lock, interval);
  }
  out = std::move(m_queue.front());
  m_queue.pop_front();
  m_room_event.signal();
  vlog.trace("caller popped %s\n", zyk::rdv::printable(out).c_str());
  g_logmsg.line("caller popped  ", out);
  vlog.trace("caller receive unlocking mutex\n");
  return 1;
}
