/*
 * Reads hbq_viewer's argv into viewer_options. A first pass only looks for -h or --help. A second
 * pass takes the argument after each option as its value, checks numeric values, and wipes the
 * --sso value in place. Parsing goes on past a fault, so a key later on the line is still wiped.
 */
#include "tools/viewer/viewer_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Best effort against readers of the command line: the bytes go, the argument stays in place.
void wipe(char* arg) {
  // The volatile pointer keeps these stores, which nothing reads afterwards, from being dropped.
  volatile char* p = arg;
  while (*p) *p++ = 0;
}

bool seconds_value(const std::string& option, const char* text, double* out, std::string* error) {
  char* end = nullptr;
  const double v = strtod(text, &end);
  // The whole text must be consumed and the value finite and within (0, 1e9): "1e999" becomes
  // infinity and fails.
  if (end != text && *end == '\0' && std::isfinite(v) && v > 0 && v < 1e9) {
    *out = v;
    return true;
  }
  *error = option + " takes a number of seconds above 0, not \"" + text + "\"";
  return false;
}

bool count_value(const std::string& option, const char* text, long* out, std::string* error) {
  char* end = nullptr;
  // Cleared first so that overflow shows as ERANGE; "2.5" fails because end stops at the '.'.
  errno = 0;
  const long v = strtol(text, &end, 10);
  if (end != text && *end == '\0' && errno == 0 && v >= 0) {
    *out = v;
    return true;
  }
  *error = option + " takes a whole number from 0, not \"" + text + "\"";
  return false;
}

}  // namespace

bool parse_viewer_options(int argc, char** argv, viewer_options* o) {
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) o->help = true;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") continue;
    if (i + 1 >= argc) return o->help;
    char* value = argv[++i];
    if (arg == "--sso-file") {
      o->sso_file = value;
    } else if (arg == "--sso") {
      o->sso_text = value;
      wipe(value);
    } else if (arg == "--host") {
      o->host = value;
    } else if (arg == "--out") {
      o->out = value;
    } else if (arg == "--seconds") {
      // The check runs before "&& ok", so every value is still checked and error keeps the last
      // bad one.
      ok = seconds_value(arg, value, &o->seconds, &o->error) && ok;
    } else if (arg == "--frames") {
      ok = count_value(arg, value, &o->frames, &o->error) && ok;
    } else if (arg == "--wait") {
      ok = seconds_value(arg, value, &o->wait, &o->error) && ok;
    } else {
      ok = false;  // go on: a key later on the line is wiped all the same
    }
  }
  if (o->help) return true;
  return ok && o->sso_file.empty() != o->sso_text.empty();
}
