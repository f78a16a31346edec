/*
 * Turns a join payload and a host text into a join_target. The payload is read up to its first
 * NUL. A payload that starts with "SingleSignOn" is split as prefix, conference id, optional
 * ":key" and optional "%port". Any other payload gets a fixed conference id and the key from the
 * HBQ_CONFERENCE_KEY environment variable. Each text field is cut to kJoinFieldMax.
 */
#include "tools/viewer/join_text.h"

#include "common/zyk_common.h"

namespace {

constexpr char kPrefix[] = "SingleSignOn";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;
constexpr char kDefaultConference[] = "conf123";

std::string field(std::string s) {
  if (s.size() > kJoinFieldMax) s.resize(kJoinFieldMax);
  return s;
}

// The decimal number at the start of s; 0 when there is none or it is no TCP port.
int port_of(const std::string& s) {
  // Stops at the first non-digit: "8080x" gives 8080, "" gives 0, and "70000" gives 0 once the
  // running value passes 65535.
  int port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    port = port * 10 + (c - '0');
    if (port > 65535) return 0;
  }
  return port;
}

}  // namespace

join_target parse_join_text(const char* host_text, const char* payload, size_t length) {
  join_target t;
  const std::string host = host_text ? host_text : "";
  std::string text = payload ? std::string(payload, length) : std::string();
  text = text.substr(0, text.find('\0'));
  if (text.compare(0, kPrefixLength, kPrefix) == 0) {
    t.single_sign_on = true;
    const size_t percent = text.find('%');
    // The port is cut off before the key is split, so "SingleSignOnabc:k1%8080" yields port 8080,
    // key "k1" and id "abc".
    if (percent != std::string::npos) {
      t.mini_port = port_of(text.substr(percent + 1));
      text.resize(percent);
    }
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
      t.conference_key = field(text.substr(colon + 1));
      text.resize(colon);
    }
    t.conference_id = field(text.substr(kPrefixLength));
  } else {
    t.conference_id = kDefaultConference;
    // No built-in value: unset reads as the empty key.
    char key[80];
    zyk_env_set_default("HBQ_CONFERENCE_KEY", "");
    t.conference_key = field(zyk_env_get_string("HBQ_CONFERENCE_KEY", key, sizeof key));
  }
  t.nickname = field(host);
  // The nickname keeps the whole host text, and the host is the part before the first colon:
  // "h:5000" gives "h".
  t.host = field(host.substr(0, host.find(':')));
  return t;
}
