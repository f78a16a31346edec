// libFuzzer target: the single-sign-on text as a viewer reads it (parse_sso_text), and the
// round trip from the sender's text builder to that reader.
//
// Input: a mode byte, then
//   mode even: host text, '\n', the handed-on payload (any bytes, NULs included);
//   mode odd:  a 2-byte port (big-endian), then conference ID, NUL, key: built into a text by
//              the sender's build_single_sign_on and read back; every ID and key the sender
//              accepts must come back unchanged, with the port.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jrt/libjrt/jrt_config.h"
#include "overload/sso.h"
#include "receiver/sso_text.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void parse_raw(const uint8_t* data, size_t size) {
  const uint8_t* newline = static_cast<const uint8_t*>(memchr(data, '\n', size));
  const size_t host_length = newline ? size_t(newline - data) : size;
  const std::string host(reinterpret_cast<const char*>(data), host_length);
  const char* payload = reinterpret_cast<const char*>(data) + host_length + (newline ? 1 : 0);
  const size_t payload_length = size - host_length - (newline ? 1 : 0);
  const sso_fields t = parse_sso_text(host.c_str(), payload, payload_length);
  for (const char* field : {t.host, t.nickname, t.conferenceID, t.conferenceKey}) {
    check(memchr(field, '\0', sso_fields::kField) != nullptr);
  }
  check(t.mini_port >= 0 && t.mini_port <= 65535);
  check(t.single_sign_on == (payload_length >= strlen(kSingleSignOnPrefix) &&
                             memcmp(payload, kSingleSignOnPrefix, strlen(kSingleSignOnPrefix)) == 0));
  if (t.single_sign_on) check(strpbrk(t.conferenceID, ":%") == nullptr);
}

int g_port = 0;
int fixed_port(const char*) { return g_port; }

void round_trip(const uint8_t* data, size_t size) {
  if (size < 2) return;
  g_port = data[0] << 8 | data[1];
  const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t nul = rest.find('\0');
  const std::string id = rest.substr(0, nul);
  const std::string key = nul == std::string::npos ? "" : rest.substr(nul + 1);
  // What the sender refuses at start-up never reaches a text.
  if (id.size() >= JRT_CONFIG_TEXT_SIZE || key.size() >= JRT_CONFIG_TEXT_SIZE) return;
  if (id.find_first_of(std::string(":%\0", 3)) != std::string::npos) return;
  if (key.find_first_of(std::string("%\0", 2)) != std::string::npos) return;
  jrt_config_block config{};
  memcpy(config.HBQ_CONFERENCE_ID, id.c_str(), id.size() + 1);
  memcpy(config.HBQ_CONFERENCE_KEY, key.c_str(), key.size() + 1);
  char text[kAuthstringSize];
  check(build_single_sign_on(true, config, fixed_port, text) == g_port);
  const sso_fields t = parse_sso_text("host:1", text, strlen(text) + 1);
  check(t.single_sign_on && t.conferenceID == id && t.conferenceKey == key);
  check(t.mini_port == g_port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    round_trip(data + 1, size - 1);
  } else {
    parse_raw(data + 1, size - 1);
  }
  return 0;
}
