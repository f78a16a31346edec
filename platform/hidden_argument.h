// A secret on the command line can be read by every local user in /proc/<pid>/cmdline for as long
// as it stands in the process's argument area. hide_argument moves argv[index]'s text into memory
// of the program's own, clears the original bytes (the ones the kernel shows) and points
// argv[index] at the copy, so whoever reads argv later finds the text unchanged.
//
// It allocates nothing and calls nothing but strlen and memcpy, so a program can run it from its
// .preinit_array, before any library's set-up (the dynamic loader calls those entries first, with
// argc, argv and envp). A text longer than the room left is cut there. Moving an argument twice
// changes nothing.
#pragma once

#include <cstddef>
#include <cstring>

namespace zyk::platform {

inline void hide_argument(char** argv, int index) {
  // Room for the few secrets a program takes, with their NULs.
  static char copies[16384];
  static size_t used = 0;
  char* text = argv[index];
  if (!text || (text >= copies && text < copies + sizeof copies)) return;
  const size_t length = std::strlen(text);
  const size_t room = sizeof copies - used;
  if (room == 0) return;
  const size_t kept = length < room - 1 ? length : room - 1;
  char* copy = copies + used;
  std::memcpy(copy, text, kept);
  copy[kept] = '\0';
  used += kept + 1;
  volatile char* original = text;  // the stores must not be dropped as dead
  for (size_t i = 0; i < length; ++i) original[i] = '\0';
  argv[index] = copy;
}

}  // namespace zyk::platform
