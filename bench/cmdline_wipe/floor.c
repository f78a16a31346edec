// The floor remoteseat is measured against: a program that links the same libraries and does
// nothing but clear its third argument from its .preinit_array, then waits to be killed.
#include <string.h>
#include <unistd.h>

static void wipe(int argc, char** argv, char** envp) {
  (void)envp;
  if (argc > 3) memset(argv[3], 0, strlen(argv[3]));
}

__attribute__((section(".preinit_array"), used)) static void (*const g_wipe)(int, char**,
                                                                              char**) = wipe;

int main(void) {
  pause();
  return 0;
}
