// The conference-key check on a fresh data connection. Both ends prove knowledge of K (derived
// from the key) over fresh nonces; the viewer proves first, because anyone can reach a sender as a
// viewer while only a local process can become a sender. Nothing secret is ever traced.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/zyk_common.h"
#include "platform/net.h"
#include "protocol/bridge.h"
#include "protocol/connection.h"
#include "protocol/rdv_keysecret.h"

static const zyk::log vlog("protocol.viewer.keycheck");

namespace {

constexpr size_t kNonceBytes = 16;
constexpr size_t kProofBytes = 32;
constexpr int64_t kDeadlineMs = 10000;
constexpr char kSenderLabel[] = "HBQ-sender";
constexpr char kViewerLabel[] = "HBQ-viewer";
static_assert(sizeof kSenderLabel == sizeof kViewerLabel, "one proof message layout");
constexpr size_t kLabelBytes = sizeof kSenderLabel - 1;  // ASCII, no NUL

// Wipes what it holds on every way out of the exchange.
struct Secrets {
  unsigned char k[zyk::rdv::kKeySecretBytes];
  unsigned char own_nonce[kNonceBytes];
  unsigned char peer_nonce[kNonceBytes];
  unsigned char expected[kProofBytes];
  unsigned char received[kProofBytes];
  unsigned char mine[kProofBytes];
  ~Secrets() { OPENSSL_cleanse(this, sizeof *this); }
};

// HMAC-SHA256(K, label || first || second).
bool proof(const unsigned char* k, const char* label, const unsigned char* first,
           const unsigned char* second, unsigned char out[kProofBytes]) {
  unsigned char message[kLabelBytes + 2 * kNonceBytes];
  std::memcpy(message, label, kLabelBytes);
  std::memcpy(message + kLabelBytes, first, kNonceBytes);
  std::memcpy(message + kLabelBytes + kNonceBytes, second, kNonceBytes);
  unsigned int out_len = 0;
  bool ok = HMAC(EVP_sha256(), k, zyk::rdv::kKeySecretBytes, message, sizeof message, out,
                 &out_len) != nullptr &&
            out_len == kProofBytes;
  OPENSSL_cleanse(message, sizeof message);
  return ok;
}

namespace net = zyk::platform::net;

// Reads exactly n bytes, never more (the frame transport follows on the socket), before the
// deadline.
bool read_exactly(Connection& c, unsigned char* buf, size_t n, int64_t deadline) {
  return net::recv_exact_until(c.get_fd(), buf, n, deadline);
}

bool write_all(Connection& c, const unsigned char* buf, size_t n, int64_t deadline) {
  return net::send_all_until(c.get_fd(), buf, n, deadline);
}

// Whether the peer has ended the connection (end of stream or reset); takes nothing from it.
bool ended_by_peer(Connection& c) {
  char byte;
  const ssize_t n = recv(c.get_fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN));
}

// Why a read or write of the exchange failed (errno cleared before it): the peer ended the
// connection, or anything else (its deadline passed).
Key_check failure(Connection& c) {
  const bool reset = errno == EPIPE || errno == ECONNRESET;
  return reset || ended_by_peer(c) ? Key_check::peer_closed : Key_check::mismatch;
}

// How a check ended. unheard: the peer ended the connection without sending a byte, so no key was
// offered (the coordinator frees a port it gave up by connecting to its listener and closing).
struct Outcome {
  Key_check check;
  bool unheard = false;
};

// A failure before the peer's first byte was read: unheard when it ended the connection with
// nothing left to read (a peer that sent bytes and closed still has them waiting).
Outcome refused_before_a_byte(Connection& c) { return {Key_check::mismatch, ended_by_peer(c)}; }

// The sender's side once the viewer's first byte has come.
bool sender_side_heard(Connection& c, Secrets& s, int64_t deadline) {
  if (!read_exactly(c, s.peer_nonce + 1, kNonceBytes - 1, deadline)) return false;
  if (!read_exactly(c, s.received, kProofBytes, deadline)) return false;
  if (!proof(s.k, kViewerLabel, s.peer_nonce, s.own_nonce, s.expected)) return false;
  // A wrong proof gets nothing back: the viewer never sees a proof of ours.
  if (CRYPTO_memcmp(s.received, s.expected, kProofBytes) != 0) return false;
  if (!proof(s.k, kSenderLabel, s.own_nonce, s.peer_nonce, s.mine)) return false;
  return write_all(c, s.mine, kProofBytes, deadline);
}

// The first byte of the viewer's nonce is read on its own, so that a peer that never sends one is
// told from one that fails the check.
Outcome sender_side(Connection& c, Secrets& s, int64_t deadline) {
  if (!read_exactly(c, s.peer_nonce, 1, deadline)) return refused_before_a_byte(c);
  return {sender_side_heard(c, s, deadline) ? Key_check::match : Key_check::mismatch};
}

// A sender says "no match" by closing once it has read the viewer's proof. A close seen before
// that proof went out cannot be that verdict: the sender hung up during the check.
Key_check viewer_side(Connection& c, Secrets& s, int64_t deadline) {
  errno = 0;
  if (!read_exactly(c, s.peer_nonce, kNonceBytes, deadline)) return failure(c);
  if (!proof(s.k, kViewerLabel, s.own_nonce, s.peer_nonce, s.mine)) return Key_check::mismatch;
  if (ended_by_peer(c)) return Key_check::peer_closed;
  errno = 0;
  if (!write_all(c, s.mine, kProofBytes, deadline)) return failure(c);
  if (!read_exactly(c, s.received, kProofBytes, deadline)) return Key_check::mismatch;
  if (!proof(s.k, kSenderLabel, s.peer_nonce, s.own_nonce, s.expected)) return Key_check::mismatch;
  return CRYPTO_memcmp(s.received, s.expected, kProofBytes) == 0 ? Key_check::match
                                                                 : Key_check::mismatch;
}

// A key check is all the libcrypto use of the thread that makes it, which may then serve a session
// for hours: the thread's OpenSSL state (random generators, error queue) is freed as the check
// ends. A check can still be under way while the process exits, so OpenSSL is asked not to tear
// itself down at exit under it (this takes effect when it is the process's first use of OpenSSL;
// the memory goes with the process).
struct Crypto_use_of_this_thread {
  Crypto_use_of_this_thread() {
    static const bool kept_at_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    (void)kept_at_exit;
  }
  Crypto_use_of_this_thread(const Crypto_use_of_this_thread&) = delete;
  Crypto_use_of_this_thread& operator=(const Crypto_use_of_this_thread&) = delete;
  ~Crypto_use_of_this_thread() { OPENSSL_thread_stop(); }
};

Outcome exchange(const char* key, KeySide side, Connection& c) {
  const Crypto_use_of_this_thread ends_with_the_check;
  Secrets s;
  if (!zyk::rdv::key_check_secret(key, s.k)) return {Key_check::mismatch};
  if (RAND_bytes(s.own_nonce, kNonceBytes) != 1) return {Key_check::mismatch};
  // One deadline for the whole exchange of this side, from its first write.
  const int64_t deadline = net::deadline_after_ms(kDeadlineMs);
  errno = 0;
  if (!write_all(c, s.own_nonce, kNonceBytes, deadline)) {
    return side == KeySide::viewer ? Outcome{failure(c)} : refused_before_a_byte(c);
  }
  if (side == KeySide::viewer) return {viewer_side(c, s, deadline)};
  return sender_side(c, s, deadline);
}

}  // namespace

Key_check check_keys_unreported(const char* key, KeySide side, Connection& data) {
  return exchange(key, side, data).check;
}

Key_check check_keys(const char* key, KeySide side, Connection& data) {
  const Outcome outcome = exchange(key, side, data);
  switch (outcome.check) {
    case Key_check::match:
      vlog.trace("keys match\n");
      break;
    case Key_check::peer_closed:
      vlog.always("HBQ: the sender closed the connection during the key check\n");
      break;
    case Key_check::mismatch:
      if (outcome.unheard) {
        vlog.trace("key check: the peer closed the connection without sending anything\n");
      } else {
        // A sender's listener can meet a crowd of failed checks: once a second, with a count.
        vlog.every_second().always("HBQ: keys do not match\n");
      }
      break;
  }
  return outcome.check;
}

int compare_keys(const char* key, KeySide side, Connection& data) {
  return check_keys(key, side, data) == Key_check::match ? 1 : 0;
}
