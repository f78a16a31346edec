#include "receiver/plugin/jrt_srvr.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/zyk_common.h"
#include "platform/thread.h"
#include "protocol/bridge.h"
#include "protocol/viewer/joinwire.h"
#include "receiver/engine/receiver.h"
#include "receiver/plugin/render.h"

namespace {

// The key check is this thread's only use of libcrypto: its per-thread state (error queue and
// the like) is freed now, while the library surely lives. Left to the thread's end, a thread that
// ends while the process exits may end after OpenSSL's exit-time clean-up, which leaves that
// state unfreed. Once per thread, so that a thread which did so before its session does not call
// into libcrypto again at its very end.
void end_crypto_use_of_this_thread() {
  thread_local bool ended = false;
  if (ended) return;
  ended = true;
  OPENSSL_thread_stop();
}

}  // namespace

Jrt_srvr::Jrt_srvr() { zyk_inform(stderr, " creating new Jrt_srvr \n"); }

int Jrt_srvr::start(const char* host_text, const char* payload, int32_t length) {
  zyk_inform(stderr, "remoteseat <host> <conferenceID> <conferenceKey> <nickname>\n");
  m_fields = parse_sso_text(host_text, payload, length > 0 ? size_t(length) : 0);
  if (m_fields.single_sign_on) {
    zyk_inform(stderr, "doing single-sign-on\n");
    if (m_fields.mini_port != 0) {
      std::fprintf(stderr, "detected mini-coordinator port of %d\n", m_fields.mini_port);
    }
    zyk_inform(stderr, "ID =%s\n", m_fields.conferenceID);
  }
  // The viewer side has no bridge callback of the sender's kind.
  set_bridge_callback(nullptr);
  zyk::platform::start_detached([this] { s_protocol_thread(this); });
  return 1;
}

int Jrt_srvr::s_protocol_thread(Jrt_srvr* server) {
  const sso_fields& f = server->m_fields;
  joinwire(f.host, f.nickname, f.conferenceID, f.conferenceKey, f.mini_port,
           &Jrt_srvr::s_bridge_callback, server);
  end_crypto_use_of_this_thread();  // a join without a session, or through the coordinator
  zyk_inform(stderr, "remoteseat pthread_exit-ing from protocol/bridge thread\n");
  return 0;
}

int Jrt_srvr::s_bridge_callback(void* server, int fd) {
  return static_cast<Jrt_srvr*>(server)->bridge_callback(fd);
}

int Jrt_srvr::bridge_callback(int fd) {
  // Joined through the sender's own port, this is the thread that checked the key; the session
  // and the thread's end that follow use libcrypto no more.
  end_crypto_use_of_this_thread();
  zyk_inform(stderr, "New bridging mechanism called\n\n");
  auto receiver = std::make_shared<Jrt_receiver>(m_fields.host);
  {
    std::lock_guard<Mutex> hold(m_lock);
    m_rcvr = receiver;
  }
  receiver->bridge_receiver(fd);
  zyk_inform(stderr,
             "exiting bridge_callback, don't forget to schedule Jrt_srvr for destruction\n\n");
  return fd;
}

std::shared_ptr<Jrt_receiver> Jrt_srvr::receiver() {
  std::lock_guard<Mutex> hold(m_lock);
  return m_rcvr;
}

void Jrt_srvr::render(uint64_t window_id, void* framebuffer, int32_t stride,
                      const hbq_region* region) {
  if (const std::shared_ptr<Jrt_receiver> r = receiver()) {
    receiver_render(*r, window_id, framebuffer, stride, region);
  }
}
