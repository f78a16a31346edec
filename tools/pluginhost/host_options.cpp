/*
 * Parses hbq_host's arguments in two passes. The first looks only for -h or --help, so help wins
 * wherever it stands. The second gives every argument except --window the next argument as its
 * value and checks it. A value that fails its check sets error with the option and what it takes,
 * while an unknown option or a missing value only returns false. The box count is checked against
 * the size after the loop, since the two options may come in either order.
 */
#include "tools/pluginhost/host_options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool to_double(const char* text, double* out) {
  char* end = nullptr;
  *out = strtod(text, &end);
  // NaN and infinities fail the range test, so "nan" is refused; trailing text such as "5s" leaves
  // end on 's' and fails.
  return end != text && *end == '\0' && *out >= 0 && *out < 1e6;
}

bool to_long(const char* text, long min, long max, long* out) {
  char* end = nullptr;
  *out = strtol(text, &end, 10);
  // An overflowing number clamps to LONG_MAX or LONG_MIN, which the range check then refuses.
  return end != text && *end == '\0' && *out >= min && *out <= max;
}

bool to_size(const char* text, int* width, int* height) {
  int w = 0, h = 0;
  char tail = 0;
  // The trailing %c catches extra text: "640x480" converts two fields and passes, "640x480p"
  // converts three and fails.
  if (sscanf(text, "%dx%d%c", &w, &h, &tail) != 2) return false;
  if (w < 1 || h < 1 || w > kMaxFramebufferSide || h > kMaxFramebufferSide) return false;
  *width = w;
  *height = h;
  return true;
}

// What an option with a value takes, told when its value cannot be used.
const char* what_it_takes(const std::string& arg) {
  if (arg == "--seconds" || arg == "--wait") return "a number of seconds from 0";
  if (arg == "--size") return "WIDTHxHEIGHT, each from 1 to 32767";
  if (arg == "--boxes") return "a whole number from 1 to 16";
  if (arg == "--render") return "inside or thread";
  // take calls this only for the six value-checked options, so the remaining case is
  // --reregister-after.
  return "a whole number from 0";  // --reregister-after
}

bool take_value(host_options* o, const std::string& arg, const char* value) {
  long n = 0;
  if (arg == "--seconds") return to_double(value, &o->seconds);
  if (arg == "--wait") return to_double(value, &o->wait);
  if (arg == "--size") return to_size(value, &o->width, &o->height);
  if (arg == "--boxes") {
    if (!to_long(value, 1, kMaxBoxesPerSide, &n)) return false;
    o->boxes = int(n);
    return true;
  }
  if (arg == "--render") {
    if (strcmp(value, "inside") != 0 && strcmp(value, "thread") != 0) return false;
    o->render = strcmp(value, "inside") == 0 ? render_mode::inside : render_mode::thread;
    return true;
  }
  // Only --reregister-after reaches this line.
  return to_long(value, 0, 1000000000, &o->reregister_after);
}

bool take(host_options* o, const std::string& arg, const char* value) {
  if (arg == "--windows-file") {
    o->windows_file = value;
  } else if (arg == "--library") {
    o->library = value;
  } else if (arg == "--host") {
    o->host = value;
  } else if (arg == "--payload") {
    o->payload = value;
  } else if (arg == "--out") {
    o->out = value;
  } else if (arg == "--seconds" || arg == "--wait" || arg == "--size" || arg == "--boxes" ||
             arg == "--render" || arg == "--reregister-after") {
    if (take_value(o, arg, value)) return true;
    o->error = arg + " takes " + what_it_takes(arg) + ", not \"" + value + "\"";
    return false;
  } else {
    // An unknown option leaves error empty, so the caller prints the usage.
    return false;
  }
  return true;
}

}  // namespace

bool parse_host_options(int argc, char** argv, host_options* o) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      o->help = true;
      return true;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--window") {
      o->window = true;
      continue;
    }
    // A value-taking option as the last argument has no value and fails; the next argument is
    // consumed as the value even if it begins with --.
    if (i + 1 >= argc || !take(o, arg, argv[i + 1])) return false;
    ++i;
  }
  if (o->windows_file.empty()) return false;
  // Each box needs at least one pixel per side: --boxes 16 with --size 8x8 is refused.
  if (o->boxes > o->width || o->boxes > o->height) {
    o->error = "--boxes takes at most the framebuffer's shorter side (" +
               std::to_string(std::min(o->width, o->height)) + " for --size " +
               std::to_string(o->width) + "x" + std::to_string(o->height) + "), not \"" +
               std::to_string(o->boxes) + "\"";
    return false;
  }
  return true;
}
