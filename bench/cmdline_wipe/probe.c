// Starts a program with a key as its third argument and reads /proc/<pid>/cmdline over and over:
// prints how long, in milliseconds, the key stood there after the program's exec (from the first
// read that shows it to the first that does not), or -1 when it never left within 5 s.
//
//   probe <program>
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: probe <program>\n", stderr);
    return 2;
  }
  static const char key[] = "probe-key-on-the-command-line";
  const double started = now_ms();
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // Nothing to join: port 1 refuses at once, and no display is opened.
    setenv("HBQ_COORDINATOR_PORT", "1", 1);
    unsetenv("HBQ_CONFERENCE_KEY");
    unsetenv("DISPLAY");
    char* args[] = {argv[1], "127.0.0.1", "probe-conf", (char*)key, "probe", NULL};
    execv(argv[1], args);
    _exit(127);
  }
  char path[64], text[4096];
  snprintf(path, sizeof path, "/proc/%d/cmdline", (int)pid);
  double shown = -1, left = -1;
  while (now_ms() - started < 5000) {
    const int fd = open(path, O_RDONLY);
    const ssize_t n = fd >= 0 ? read(fd, text, sizeof text) : -1;
    if (fd >= 0) close(fd);
    if (n <= 0) continue;
    if (memmem(text, (size_t)n, key, sizeof key - 1)) {
      if (shown < 0) shown = now_ms();
    } else if (shown >= 0) {
      left = now_ms();
      break;
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, NULL, 0);
  printf("%.2f\n", left < 0 ? -1.0 : left - shown);
  return 0;
}
