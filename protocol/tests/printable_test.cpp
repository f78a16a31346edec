// Peer bytes as diagnostics show them: printable ASCII unchanged, everything else escaped, the
// length bounded; and the log file escapes every line it writes.
#include "protocol/printable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "protocol/globals.h"

namespace {

using zyk::rdv::printable;

struct PrintCase {
  std::string bytes;
  size_t max;
  std::string shown;
};

TEST(Printable, EscapesAndBounds) {
  const PrintCase cases[] = {
      {"Nominate 00000004 alice", 256, "Nominate 00000004 alice"},
      {"", 256, ""},
      {"\x1b[2J\r\nHBQ: forged", 256, "\\x1b[2J\\x0d\\x0aHBQ: forged"},
      {std::string("a\0b", 3), 256, "a\\x00b"},
      {"\x7f\x80\xff", 256, "\\x7f\\x80\\xff"},
      {"back\\slash", 256, "back\\\\slash"},  // so "\x41" in the output always means one byte
      {"%s%n", 256, "%s%n"},
      {std::string(300, 'x'), 256, std::string(256, 'x') + "..."},
      {"abcdef", 3, "abc..."},
  };
  for (const PrintCase& c : cases) EXPECT_EQ(printable(c.bytes, c.max), c.shown) << c.shown;
}

TEST(Printable, LogLinesAreEscaped) {
  char path[] = "/tmp/printable_log_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(g_logmsg.open(path));
  g_logmsg.line("caller ", 7, " received: ", std::string("From Remoteseat name x\nHBQ: fake\x1b"));
  g_logmsg.close();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  EXPECT_EQ(text.str(), "caller 7 received: From Remoteseat name x\\x0aHBQ: fake\\x1b\n");
}

}  // namespace
