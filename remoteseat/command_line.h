// remoteseat's command line: "remoteseat <host> <conferenceID> <conferenceKey> <nickname>", all
// positional and optional; with more than four arguments none of them is used.
#pragma once

#include <string>

namespace remoteseat {

inline constexpr char kUsage[] = "remoteseat <host> <conferenceID> <conferenceKey> <nickname>\n";
// Printed after the usage line: the command line is readable by every local user.
inline constexpr char kKeyHint[] =
    "  set HBQ_CONFERENCE_KEY instead of <conferenceKey> to keep the key off the command line\n";

// Each text is cut to this many characters (the join's fields hold 128 bytes with the NUL).
inline constexpr size_t kTextMax = 127;

enum class key_source { none, setting, argument };

struct join_args {
  std::string host = "localhost";
  std::string conference_id = "conf123";
  std::string key;  // never printed
  std::string nickname;
  key_source key_from = key_source::none;
  bool key_setting_empty = false;  // HBQ_CONFERENCE_KEY is set, to the empty text
};

// Reads the arguments by the usage line. The key comes from HBQ_CONFERENCE_KEY when that is set
// and not empty, else from the argument; a key argument is overwritten in argv as soon as it is
// copied (other users can read a process's arguments). The nickname defaults to the host. The
// key then lives in the result (until Jrt_srvr::run takes it) and in jrt_config's setting.
join_args parse_command_line(int argc, char** argv);

// True when an argument is -h or --help.
bool asks_for_help(int argc, char** argv);

// The line that tells which coordinator, conference and nickname the join uses when the command
// line left any of them to the defaults (the key only by where it comes from); empty when all
// four arguments were given.
std::string defaults_line(int argc, const join_args& a);

// The line that tells a join without a key that only a conference without one takes it (an
// empty key matches only an empty key); empty when there is a key.
std::string keyless_line(const join_args& a);

}  // namespace remoteseat
