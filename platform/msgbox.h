// Message boxes of the Linux layer: never block. The text goes to the standard error stream as
// "<caption>: <text>" (a newline added when the text has none) and the box counts as answered OK.
#pragma once

namespace zyk::platform {

constexpr int kMessageBoxOk = 1;

int message_box(const char* caption, const char* text);

}  // namespace zyk::platform
