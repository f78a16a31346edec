// A scripted peer for key-check tests: it speaks the exchange from outside the library (with the
// process's K), so each test can make one side misbehave in one way.
#pragma once

#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "protocol/rdv_keysecret.h"

namespace keycheck_test {

using Bytes = std::vector<unsigned char>;

inline std::pair<int, int> stream_pair() {
  int fds[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {-1, -1};
  return {fds[0], fds[1]};
}

inline Bytes proof(const std::string& key, const char* label, const Bytes& first,
                   const Bytes& second) {
  unsigned char k[zyk::rdv::kKeySecretBytes];
  zyk::rdv::key_check_secret(key.c_str(), k);
  Bytes msg(label, label + std::strlen(label));
  msg.insert(msg.end(), first.begin(), first.end());
  msg.insert(msg.end(), second.begin(), second.end());
  Bytes out(32);
  unsigned int n = 0;
  HMAC(EVP_sha256(), k, sizeof k, msg.data(), msg.size(), out.data(), &n);
  return out;
}

inline Bytes random_bytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// Reads exactly n bytes within ms; fewer when the peer closed or the time ran out.
inline Bytes read_n(int fd, size_t n, int ms = 20000) {
  Bytes b;
  while (b.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) break;
    unsigned char buf[256];
    ssize_t r = recv(fd, buf, std::min(sizeof buf, n - b.size()), 0);
    if (r <= 0) break;
    b.insert(b.end(), buf, buf + r);
  }
  return b;
}

inline bool write_bytes(int fd, const Bytes& b) {
  return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

}  // namespace keycheck_test
