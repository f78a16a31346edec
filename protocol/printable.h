// Bytes a peer sent, made safe to print: a peer must not be able to drive the terminal (escape
// sequences), forge diagnostic lines (line ends) or flood them (length). Header-only, because the
// viewer-side objects are linked into joinwire as well as zyk_protocol.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zyk::rdv {

// Printable ASCII stays as it is, except the backslash, which is doubled so an escape in the output
// always means one byte; every other byte becomes \xNN. At most max_bytes of the input are shown;
// a longer input ends in "...".
inline constexpr size_t kPrintedPeerBytes = 256;

inline std::string printable(std::string_view bytes, size_t max_bytes = kPrintedPeerBytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t shown = bytes.size() < max_bytes ? bytes.size() : max_bytes;
  std::string out;
  out.reserve(shown + 8);
  for (size_t i = 0; i < shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (shown < bytes.size()) out += "...";
  return out;
}

}  // namespace zyk::rdv
