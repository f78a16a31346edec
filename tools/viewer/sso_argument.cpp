#include "tools/viewer/sso_argument.h"

#include <cstring>

#include "platform/hidden_argument.h"

void hide_sso_argument(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] && std::strcmp(argv[i], "--sso") == 0) zyk::platform::hide_argument(argv, ++i);
  }
}

namespace {

void hide_at_start(int argc, char** argv, char**) { hide_sso_argument(argc, argv); }

}  // namespace

// Called by the dynamic loader before the initialisers of every library, the C library's included.
__attribute__((section(".preinit_array"), used)) static void (*const g_hide_at_start)(
    int, char**, char**) = hide_at_start;
