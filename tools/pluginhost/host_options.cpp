#include "tools/pluginhost/host_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool to_double(const char* text, double* out) {
  char* end = nullptr;
  *out = strtod(text, &end);
  return end != text && *end == '\0' && *out >= 0 && *out < 1e6;
}

bool to_long(const char* text, long min, long max, long* out) {
  char* end = nullptr;
  *out = strtol(text, &end, 10);
  return end != text && *end == '\0' && *out >= min && *out <= max;
}

bool to_size(const char* text, int* width, int* height) {
  int w = 0, h = 0;
  char tail = 0;
  if (sscanf(text, "%dx%d%c", &w, &h, &tail) != 2) return false;
  if (w < 1 || h < 1 || w > kMaxFramebufferSide || h > kMaxFramebufferSide) return false;
  *width = w;
  *height = h;
  return true;
}

bool take(host_options* o, const std::string& arg, const char* value) {
  long n = 0;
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
  } else if (arg == "--seconds") {
    return to_double(value, &o->seconds);
  } else if (arg == "--wait") {
    return to_double(value, &o->wait);
  } else if (arg == "--size") {
    return to_size(value, &o->width, &o->height);
  } else if (arg == "--boxes") {
    if (!to_long(value, 1, kMaxBoxesPerSide, &n)) return false;
    o->boxes = int(n);
  } else if (arg == "--render") {
    if (strcmp(value, "inside") != 0 && strcmp(value, "thread") != 0) return false;
    o->render = strcmp(value, "inside") == 0 ? render_mode::inside : render_mode::thread;
  } else if (arg == "--reregister-after") {
    return to_long(value, 0, 1000000000, &o->reregister_after);
  } else {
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
    if (i + 1 >= argc || !take(o, arg, argv[i + 1])) return false;
    ++i;
  }
  return !o->windows_file.empty() && o->boxes <= o->width && o->boxes <= o->height;
}
