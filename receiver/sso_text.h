// The text a VNC server hands a viewer with a window, as every viewer of ours reads it.
#pragma once

#include <cstddef>
#include <cstdint>

// What the single-sign-on text names: "SingleSignOn" <conference ID> [":" <key>] ["%" <port>];
// any other text means the conference "conf123" through the coordinator, with the key from
// HBQ_CONFERENCE_KEY. Every text field ends with a NUL in its last byte at the latest.
struct sso_fields {
  static constexpr size_t kField = 128;
  char host[kField] = {};           // the host text up to its first ':'
  char nickname[kField] = {};       // the host text unchanged
  char conferenceID[kField] = {};
  char conferenceKey[kField] = {};  // never printed
  // The key cannot be used as given (HBQ_CONFERENCE_KEY too long, a text's key longer than its
  // field): conferenceKey is then empty and must not be used; no join is made.
  bool key_unusable = false;
  int32_t mini_port = 0;            // 0: through the coordinator
  bool mini_port_named = false;     // the text has a '%' part (its port may still be 0)
  bool single_sign_on = false;
};

// Reads the first length bytes of payload (not changed) and the host text.
sso_fields parse_sso_text(const char* host, const char* payload, size_t length);
