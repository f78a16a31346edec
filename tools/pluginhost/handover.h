// What the VNC server (here tools/vncext --windows-file) hands the host: every tracked window
// with its single-sign-on text, one line each, "<window id in hex> <text>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct handed_window {
  uint64_t id = 0;
  std::string text;  // holds the conference key: never printed
};

// The host shows at most this many windows (the library serves at most 64 senders); lines past
// it are not read.
inline constexpr size_t kMaxHandedWindows = 64;
// A single-sign-on text is about 300 bytes; the library reads at most 1024 of a payload.
inline constexpr size_t kMaxHandedText = 1024;
// What the host reads of the file: the windows above, each at its longest, fit.
inline constexpr size_t kMaxHandoverBytes = kMaxHandedWindows * (kMaxHandedText + 24);

// The well-formed lines of a windows file: a window id (hexadecimal with "0x", not 0), one
// blank and a non-empty text of at most kMaxHandedText bytes without NUL. Other lines are
// skipped; so is a repeat of a window id (its first line counts).
std::vector<handed_window> parse_handover(const std::string& contents);

// Reads at most kMaxHandoverBytes of the file; false when it cannot be read.
bool read_handover(const std::string& path, std::string* contents);
