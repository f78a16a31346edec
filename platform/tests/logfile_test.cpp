/*
 * Tests the private log openers in a fresh temporary directory per test: a new log gets mode 0600,
 * reopening an existing one truncates it, and a symlink, a hard-linked file or a directory is
 * refused with a reason.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/logfile.h"

namespace {

namespace p = zyk::platform;

class Logfile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zyk-logfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // Removes the whole temporary directory, with anything a test left in it.
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
  std::string path(const char* name) const { return dir + "/" + name; }
  static void write_file(const std::string& p, const char* text) {
    FILE* f = fopen(p.c_str(), "w");
    fputs(text, f);
    fclose(f);
  }
  static long size_of(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  }
  std::string dir;
};

TEST_F(Logfile, NewFileIsPrivateAndAnOldOneTruncated) {
  std::string log = path("colog1");
  FILE* f = p::open_private_log_stream(log.c_str());
  ASSERT_NE(f, nullptr);
  fputs("line\n", f);
  fclose(f);
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  // Only the permission bits are compared: 0600 is read and write for the owner, nothing for group
  // or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(size_of(log), 5);
  int fd = p::open_private_log(log.c_str());
  ASSERT_GE(fd, 0);
  close(fd);
  // Reopening cut the five-byte file back to zero.
  EXPECT_EQ(size_of(log), 0);
}

TEST_F(Logfile, RefusesWhatIsNotOursAlone) {
  std::string target = path("precious");
  write_file(target, "keep me");
  std::string link = path("sendlog1");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string hard = path("recvlog1");
  ASSERT_EQ(::link(target.c_str(), hard.c_str()), 0);
  std::string directory = path("colog2");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);

  for (const std::string& refused : {link, hard, directory}) {
    const char* why = nullptr;
    EXPECT_EQ(p::open_private_log(refused.c_str(), &why), -1) << refused;
    EXPECT_NE(why, nullptr) << refused;
  }
  // All seven bytes are still there, so no refused open truncated the target through either link.
  EXPECT_EQ(size_of(target), 7);  // never truncated through a link
}

}  // namespace
