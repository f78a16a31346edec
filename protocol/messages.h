// Coordinator messages: a keyword (its trailing blank included), a cookie token (eight upper-case
// hexadecimal digits and a blank) and an optional text, sent with a terminating NUL. A cookie
// names a Caller of the coordinator process; peers copy it from the message they answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/export.h"

enum MessageType : int {
  kNominate = 0,
  kApprove = 1,
  kListen = 2,
  kListening = 3,
  kPortInUse = 4,
  kConnect = 5,
  kConnected = 6,
  kFailed = 7,
  kSuccess = 8,
  kRemoteseatHappy = 9,
  kSenderHappy = 10,
  kAdios = 11,
  kRejectedSender = 12,
  kNotused = 13,
};

constexpr int kMessageTypes = 14;

// The keyword of type, "" for a type outside the table.
const char* message_keyword(int type);

// "0000002A " for 42.
ZYK_EXPORT std::string cookie_token(uint32_t cookie);

// Keyword, cookie token, then text when given.
std::string compose_message(int type, uint32_t cookie, const char* text);

// One received message, cut into its parts.
struct Parsed_message {
  int type = -1;                    // -1: no keyword matched
  uint32_t cookie = 0;              // 0 when the text after the keyword is no hexadecimal number
  std::optional<std::string> info;  // the text after the cookie token's blank, when there is one
};

// Matches the whole keyword of every type (no keyword is a prefix of another) and reads the
// cookie and the info.
Parsed_message parse_message(std::string_view message);
