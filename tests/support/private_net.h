// A network namespace of the process's own, with its loopback up: fixed ports (the mini
// coordinator's 7300-7400) and any port a test or fuzz input names are then this process's alone,
// whatever else runs on the machine. Header-only, shared by tests and fuzz targets.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace private_net {

inline bool write_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

inline bool loopback_up(std::string* why) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  if (!ok && why) *why = std::string("cannot bring up lo: ") + std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return ok;
}

// Moves the calling thread (and every thread it starts from now on) into a new network namespace:
// directly as root, else inside a new user namespace (which needs a single-threaded process).
// False with the reason in *why when it could not be done.
inline bool enter(std::string* why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      if (why) *why = std::string("unshare: ") + std::strerror(errno);
      return false;
    }
    write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      if (why) *why = "cannot map our user into the new user namespace";
      return false;
    }
  }
  return loopback_up(why);
}

}  // namespace private_net
