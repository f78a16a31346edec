// The viewer tool's command line.
#pragma once

#include <string>

struct viewer_options {
  std::string sso_file;
  std::string sso_text;  // holds the conference key: never printed
  std::string host = "127.0.0.1";
  std::string out;
  double seconds = 10;
  long frames = 0;  // 0: no limit
  double wait = 30;
  bool help = false;  // -h or --help: nothing else is looked at
  std::string error;  // a value that cannot be used, for the message (set when parsing fails)
};

// False on a usage error, or with error set on a value that cannot be used (--seconds and --wait
// take a number of seconds above 0, --frames a whole number from 0). The value of --sso is wiped from argv
// once copied (its memory is what other local users read as the process's command line).
bool parse_viewer_options(int argc, char** argv, viewer_options* o);
