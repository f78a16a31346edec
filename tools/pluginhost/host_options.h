// hbq_host's command line.
#pragma once

#include <string>

#include "tools/pluginhost/host_windows.h"

struct host_options {
  std::string windows_file;
  std::string library = "libhbq_receiver.so";
  std::string host = "127.0.0.1";
  std::string payload;  // in place of each handed-on text when not empty
  std::string out;      // empty: last_frame with the image extension
  double seconds = 10;
  double wait = 30;
  int width = 1920, height = 1080;
  int boxes = 1;
  render_mode render = render_mode::inside;
  long reregister_after = 0;  // 0: never
  bool window = false;
  bool help = false;  // -h or --help: nothing else is looked at
  std::string error;  // a value that cannot be used, named with its option and what it takes
};

// Framebuffers wider or taller than this cannot be described by the region's 16-bit boxes.
inline constexpr int kMaxFramebufferSide = 32767;
// A grid finer than this is no more a test of several boxes, only slower.
inline constexpr int kMaxBoxesPerSide = 16;

// False on a usage error (error set when a value cannot be used); true with help set when -h or
// --help is among the arguments.
bool parse_host_options(int argc, char** argv, host_options* o);
