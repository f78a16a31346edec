#include "platform/msgbox.h"

#include <cstdio>
#include <cstring>

namespace zyk::platform {

int message_box(const char* caption, const char* text) {
  if (!text) text = "";
  size_t n = strlen(text);
  const char* newline = (n > 0 && text[n - 1] == '\n') ? "" : "\n";
  // One call, so the line is not split by another thread's output.
  fprintf(stderr, "%s: %s%s", caption ? caption : "", text, newline);
  return kMessageBoxOk;
}

}  // namespace zyk::platform
