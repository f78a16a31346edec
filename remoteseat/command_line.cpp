#include "remoteseat/command_line.h"

#include <openssl/crypto.h>

#include <cstring>

#include "common/zyk_common.h"
#include "jrt/libjrt/jrt_config.h"

namespace remoteseat {

namespace {

std::string cut(const char* text) { return std::string(text, strnlen(text, kTextMax)); }

}  // namespace

join_args parse_command_line(int argc, char** argv) {
  join_args a;
  const int given = argc - 1;
  std::string key_argument;
  if (given >= 3) {
    key_argument = cut(argv[3]);
    // Also with too many arguments: the text may still be a key.
    std::memset(argv[3], 0, std::strlen(argv[3]));
  }
  if (given >= 1 && given <= 4) {
    a.host = cut(argv[1]);
    if (given >= 2) a.conference_id = cut(argv[2]);
    if (given >= 3) {
      a.key = key_argument;
      a.key_from = key_source::argument;
    }
    if (given == 4) a.nickname = cut(argv[4]);
  }
  jrt_init();
  const auto config = jrt_config_now();
  // A set key that cannot be used is never replaced by the argument's or by none: our own
  // program ends (the settings reader has named the setting).
  if (config->key_unusable) zyk_error(__FILE__, __LINE__, "HBQ_CONFERENCE_KEY cannot be used");
  if (config->HBQ_CONFERENCE_KEY[0] != '\0') {
    OPENSSL_cleanse(a.key.data(), a.key.size());
    a.key = cut(config->HBQ_CONFERENCE_KEY);
    a.key_from = key_source::setting;
  }
  // Unset, the setting holds the settings' empty marker; set by the user, the text given.
  a.key_setting_empty = zyk_env_lookup("HBQ_CONFERENCE_KEY", nullptr, 0) == 0;
  if (a.nickname.empty()) a.nickname = a.host;
  OPENSSL_cleanse(key_argument.data(), key_argument.size());
  return a;
}

bool asks_for_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return true;
  }
  return false;
}

std::string defaults_line(int argc, const join_args& a) {
  const int given = argc - 1;
  if (given == 4) return "";
  const char* key = a.key_from == key_source::setting    ? "from HBQ_CONFERENCE_KEY"
                    : a.key_from == key_source::argument ? "given"
                    : a.key_setting_empty ? "none (HBQ_CONFERENCE_KEY is set and empty)"
                                          : "none (HBQ_CONFERENCE_KEY is not set)";
  std::string line = "remoteseat: ";
  if (given > 4) line += "more than four arguments, so none is used; ";
  line += "coordinator " + a.host + ", conference " + a.conference_id + ", nickname " +
          a.nickname + ", key " + key + "\n";
  return line;
}

std::string keyless_line(const join_args& a) {
  if (!a.key.empty()) return "";
  return "remoteseat: no conference key: only a conference " + a.conference_id +
         " without a key takes this viewer\n";
}

}  // namespace remoteseat
