#include "remoteseat/jrt_srvr.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/zyk_common.h"
#include "protocol/viewer/joinwire.h"

static const zyk::log vlog("remoteseat.jrt_srvr");

namespace {

void copy_text(char (&dst)[128], const char* src) {
  std::strncpy(dst, src ? src : "", sizeof dst - 1);
  dst[sizeof dst - 1] = '\0';
}

}  // namespace

Jrt_srvr::Jrt_srvr() { vlog.trace(" creating new Jrt_srvr \n"); }

// Runs only when main is left by an exception: threads may still use what the server holds.
Jrt_srvr::~Jrt_srvr() {
  vlog.trace(" destroying Jrt_srvr \n");
  vlog.trace(" don't forget to destroy m_rcvr, etc. \n");
}

int Jrt_srvr::run(const char* host_text, const char* nickname_text, const char* conference_id,
                  std::string* key) {
  copy_text(host, host_text);
  copy_text(nickname, nickname_text && nickname_text[0] ? nickname_text : host_text);
  copy_text(conferenceID, conference_id);
  copy_text(conferenceKey, key->c_str());
  OPENSSL_cleanse(key->data(), key->size());
  join_result.store(joinwire_watched(host, nickname, conferenceID, conferenceKey, 0,
                                     &Jrt_srvr::s_bridge_callback, this, &progress));
  OPENSSL_cleanse(conferenceKey, sizeof conferenceKey);
  return 1;
}

// The session's connection is published in its window table once its set-up is done; the
// receiver and its table are never released.
bool Jrt_srvr::session_set_up() const {
  const Jrt_receiver* receiver = m_session.load();
  if (!receiver || !receiver->windows) return false;
  std::lock_guard<Mutex> hold(receiver->windows->table_lock);
  return receiver->windows->link != nullptr;
}

int Jrt_srvr::s_bridge_callback(void* server, int fd) {
  return static_cast<Jrt_srvr*>(server)->bridge_callback(fd);
}

int Jrt_srvr::bridge_callback(int fd) {
  vlog.trace("New bridging mechanism called\n\n");
  paired.store(true);
  m_rcvr = new Jrt_receiver(host);  // an earlier receiver is replaced, not released
  m_session.store(m_rcvr);
  m_rcvr->bridge_receiver(fd);
  vlog.trace("exiting bridge_callback, don't forget to schedule Jrt_srvr for destruction\n\n");
  return fd;
}
