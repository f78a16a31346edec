// libFuzzer target: the "TrackWindow" request as the test extension (tools/vncext) parses it
// (parse_track_request), and the client's builder against that parser.
//
// Input: a mode byte, then
//   mode even: one received packet; a request the parser accepts must be exactly what the
//              client builds from the fields it found (when those fields can be built);
//   mode odd:  a 4-byte window (big-endian), a flag byte and a text: the client's request for
//              them must parse back to the same window (sign-extended), flag and text up to its
//              first NUL, and exist exactly when it fits 1024 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "overload/track_window.h"
#include "tools/vncext/ext_server.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void parse_packet(const uint8_t* data, size_t size) {
  track_request request;
  if (!parse_track_request(data, size, &request)) return;
  check(size > kTrackRequestHeader && data[size - 1] == 0);
  check(request.text.size() < size - kTrackRequestHeader);
  const size_t n = size - kTrackRequestHeader;
  const bool buildable = request.text.size() == n - 1 &&
                         request.window == int64_t(int32_t(uint32_t(request.window))) &&
                         request.flag >= 0 && request.flag <= 255;
  if (!buildable) return;
  std::vector<uint8_t> rebuilt;
  const bool built = build_track_request(uint32_t(request.window), request.flag,
                                         request.text.c_str(), int(n), &rebuilt);
  check(built == (size <= kTrackRequestMax));
  if (built) check(rebuilt.size() == size && memcmp(rebuilt.data(), data, size) == 0);
}

void build_and_parse(const uint8_t* data, size_t size) {
  if (size < 5) return;
  const uint32_t window = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 |
                          uint32_t(data[2]) << 8 | data[3];
  const int flag = data[4];
  std::string text(reinterpret_cast<const char*>(data) + 5, size - 5);
  const int n = int(text.size()) + 1;  // with its NUL, as the capture sends it
  std::vector<uint8_t> request;
  const bool built = build_track_request(window, flag, text.c_str(), n, &request);
  check(built == (kTrackRequestHeader + size_t(n) <= kTrackRequestMax));
  if (!built) return;
  track_request parsed;
  check(parse_track_request(request.data(), request.size(), &parsed));
  check(parsed.window == int64_t(int32_t(window)) && parsed.flag == flag);
  check(parsed.text == text.substr(0, text.find('\0')));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    build_and_parse(data + 1, size - 1);
  } else {
    parse_packet(data + 1, size - 1);
  }
  return 0;
}
