/*
 * Splits the single-sign-on text a viewer receives into conference ID, key and optional port. Any
 * other text falls back to the default conference and the key from HBQ_CONFERENCE_KEY. The host
 * text fills both nickname and host. Every field is written through copy_field, so each is cut to
 * fit and ends with a NUL.
 */
#include "receiver/sso_text.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/zyk_common.h"
#include "common/zyk_secret.h"

namespace {

constexpr char kPrefix[] = "SingleSignOn";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;
constexpr char kDefaultConference[] = "conf123";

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
    // The check follows each digit, so "70000" gives 0 and "5900;" gives 5900.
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
  // Cuts the text at its first NUL, so bytes after an embedded NUL are ignored.
  text.resize(std::strlen(text.c_str()));
  if (text.compare(0, kPrefixLength, kPrefix) == 0) {
    f.single_sign_on = true;
    const size_t percent = text.find('%');
    if (percent != std::string::npos) {
      f.mini_port_named = true;
      f.mini_port = port_of(text.substr(percent + 1));
      // The '%' part is cut off first, so a ':' after it never starts the key:
      // "SingleSignOnabc:k%5900" gives ID "abc", key "k" and port 5900.
      text.resize(percent);
    }
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
      const std::string key = text.substr(colon + 1);
      // The key needs room for its NUL: 127 characters fit, while 128 mark it unusable.
      if (key.size() < sizeof f.conferenceKey) {
        copy_field(f.conferenceKey, key);
      } else {
        f.key_unusable = true;  // never a cut key, nor none
      }
      text.resize(colon);
    }
    copy_field(f.conferenceID, text.substr(kPrefixLength));
  } else {
    copy_field(f.conferenceID, kDefaultConference);
    // No built-in value: unset reads as the empty key.
    char key[80];
    zyk_env_set_default("HBQ_CONFERENCE_KEY", "");
    if (zyk_env_get_secret("HBQ_CONFERENCE_KEY", key, sizeof key)) {
      copy_field(f.conferenceKey, key);
    } else {
      f.key_unusable = true;
    }
  }
  copy_field(f.nickname, host_text);
  copy_field(f.host, host_text.substr(0, host_text.find(':')));
  return f;
}
