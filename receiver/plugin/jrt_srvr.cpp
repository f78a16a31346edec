#include "receiver/plugin/jrt_srvr.h"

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

constexpr char kPrefix[] = "SingleSignOn";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;
constexpr char kDefaultConference[] = "conf123";

// A stream line: the text, a line end, flushed.
void stream_line(const char* text) {
  std::fputs(text, stderr);
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

template <size_t N>
void copy_field(char (&field)[N], const std::string& text) {
  std::snprintf(field, N, "%s", text.c_str());
}

// The decimal number at the start of text; 0 when there is none or it is no TCP port.
int32_t port_of(const std::string& text) {
  constexpr int32_t kHighestPort = 65535;
  int32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    port = port * 10 + (c - '0');
    if (port > kHighestPort) return 0;
  }
  return port;
}

}  // namespace

sso_fields parse_sso_text(const char* host, const char* payload, size_t length) {
  sso_fields f;
  const std::string host_text = host ? host : "";
  std::string text = payload ? std::string(payload, length) : std::string();
  text.resize(std::strlen(text.c_str()));
  if (text.compare(0, kPrefixLength, kPrefix) == 0) {
    f.single_sign_on = true;
    const size_t percent = text.find('%');
    if (percent != std::string::npos) {
      f.mini_port = port_of(text.substr(percent + 1));
      text.resize(percent);
    }
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
      copy_field(f.conferenceKey, text.substr(colon + 1));
      text.resize(colon);
    }
    copy_field(f.conferenceID, text.substr(kPrefixLength));
  } else {
    copy_field(f.conferenceID, kDefaultConference);
    // No built-in value: unset reads as the empty key.
    char key[80];
    zyk_env_set_default("HBQ_CONFERENCE_KEY", "");
    copy_field(f.conferenceKey, zyk_env_get_string("HBQ_CONFERENCE_KEY", key, sizeof key));
  }
  copy_field(f.nickname, host_text);
  copy_field(f.host, host_text.substr(0, host_text.find(':')));
  return f;
}

Jrt_srvr::Jrt_srvr() { stream_line(" creating new Jrt_srvr "); }

int Jrt_srvr::start(const char* host_text, const char* payload, int32_t length) {
  std::fputs("remoteseat <host> <conferenceID> <conferenceKey> <nickname>\n", stderr);
  m_fields = parse_sso_text(host_text, payload, length > 0 ? size_t(length) : 0);
  if (m_fields.single_sign_on) {
    std::fputs("doing single-sign-on\n", stderr);
    if (m_fields.mini_port != 0) {
      std::fprintf(stderr, "detected mini-coordinator port of %d\n", m_fields.mini_port);
    }
    std::fprintf(stderr, "ID =%s\n", m_fields.conferenceID);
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
  std::fputs("remoteseat pthread_exit-ing from protocol/bridge thread\n", stderr);
  return 0;
}

int Jrt_srvr::s_bridge_callback(void* server, int fd) {
  return static_cast<Jrt_srvr*>(server)->bridge_callback(fd);
}

int Jrt_srvr::bridge_callback(int fd) {
  stream_line("New bridging mechanism called\n");
  auto receiver = std::make_shared<Jrt_receiver>(m_fields.host);
  {
    std::lock_guard<Mutex> hold(m_lock);
    m_rcvr = receiver;
  }
  receiver->bridge_receiver(fd);
  stream_line("exiting bridge_callback, don't forget to schedule Jrt_srvr for destruction\n");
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
