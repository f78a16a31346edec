// What a viewer takes from the text the VNC server handed it with a window, read the way the
// viewer plug-in reads it: "SingleSignOn" <conference ID> [":" <key>] ["%" <port>] gives the
// conference, its key and the sender's mini-coordinator port; any other text means the
// conference "conf123" through the coordinator, with the key from HBQ_CONFERENCE_KEY.
#pragma once

#include <cstddef>
#include <string>

struct join_target {
  std::string host;      // the host text up to its first ':'
  std::string nickname;  // the host text unchanged
  std::string conference_id;
  std::string conference_key;  // never printed
  int mini_port = 0;           // 0: through the coordinator
  bool single_sign_on = false;
};

// Each text field keeps at most this many characters, as the plug-in's fixed fields do.
inline constexpr size_t kJoinFieldMax = 127;

// host_text: the VNC server's host as the viewer knows it; payload: the first length bytes of
// the handed-on text.
join_target parse_join_text(const char* host_text, const char* payload, size_t length);
