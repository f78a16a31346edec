/*
 * Turns the VNC server's windows file into a list of windows. read_handover loads at most
 * kMaxHandoverBytes, and parse_handover splits the text on newlines and keeps each line parse_line
 * accepts, only the first line of each id and at most kMaxHandedWindows of them.
 */
#include "tools/pluginhost/handover.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>

namespace {

bool parse_line(const std::string& line, handed_window* out) {
  const size_t blank = line.find(' ');
  // The blank must sit at index 3 to 18, so the id has 1 to 16 hex digits and fits 64 bits; "0x1a
  // ok" gives id 0x1a and text "ok".
  if (blank == std::string::npos || line.compare(0, 2, "0x") != 0 || blank == 2 || blank > 18) {
    return false;
  }
  const std::string id = line.substr(2, blank - 2);
  if (id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  out->id = strtoull(id.c_str(), nullptr, 16);
  out->text = line.substr(blank + 1);
  return out->id != 0 && !out->text.empty() && out->text.size() <= kMaxHandedText &&
         out->text.find('\0') == std::string::npos;
}

}  // namespace

std::vector<handed_window> parse_handover(const std::string& contents) {
  std::vector<handed_window> windows;
  std::set<uint64_t> seen;
  size_t start = 0;
  // Lines past the last accepted window are not looked at; a last line without a newline still
  // counts.
  while (start < contents.size() && windows.size() < kMaxHandedWindows) {
    size_t end = contents.find('\n', start);
    if (end == std::string::npos) end = contents.size();
    handed_window w;
    // seen.insert fails on a repeated id, so the later line is dropped.
    if (parse_line(contents.substr(start, end - start), &w) && seen.insert(w.id).second) {
      windows.push_back(std::move(w));
    }
    start = end + 1;
  }
  return windows;
}

bool read_handover(const std::string& path, std::string* contents) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  contents->assign(kMaxHandoverBytes, '\0');
  in.read(contents->data(), std::streamsize(contents->size()));
  // gcount is what the read delivered, so a shorter file shrinks the buffer to its own size.
  contents->resize(size_t(in.gcount()));
  return true;
}
