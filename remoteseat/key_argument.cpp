#include "remoteseat/key_argument.h"

#include "platform/hidden_argument.h"

namespace remoteseat {

void hide_key_argument(int argc, char** argv) {
  constexpr int kKeyIndex = 3;
  if (argc > kKeyIndex) zyk::platform::hide_argument(argv, kKeyIndex);
}

}  // namespace remoteseat

namespace {

void hide_at_start(int argc, char** argv, char**) { remoteseat::hide_key_argument(argc, argv); }

}  // namespace

// Called by the dynamic loader before the initialisers of every library, the C library's included.
__attribute__((section(".preinit_array"), used)) static void (*const g_hide_at_start)(
    int, char**, char**) = hide_at_start;
