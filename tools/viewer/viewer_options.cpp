#include "tools/viewer/viewer_options.h"

#include <cstdlib>
#include <cstring>

namespace {

// Best effort against readers of the command line: the bytes go, the argument stays in place.
void wipe(char* arg) {
  volatile char* p = arg;
  while (*p) *p++ = 0;
}

}  // namespace

bool parse_viewer_options(int argc, char** argv, viewer_options* o) {
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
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
      o->seconds = atof(value);
    } else if (arg == "--frames") {
      o->frames = atol(value);
    } else if (arg == "--wait") {
      o->wait = atof(value);
    } else {
      ok = false;  // go on: a key later on the line is wiped all the same
    }
  }
  return ok && o->sso_file.empty() != o->sso_text.empty();
}
