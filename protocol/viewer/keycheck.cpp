// The conference-key check on a fresh data connection. Both ends prove knowledge of K (derived
// from the key) over fresh nonces; the viewer proves first, because anyone can reach a sender as a
// viewer while only a local process can become a sender. Nothing secret is ever traced.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "common/zyk_common.h"
#include "platform/net.h"
#include "protocol/bridge.h"
#include "protocol/connection.h"
#include "protocol/rdv_keysecret.h"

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

bool sender_side(Connection& c, Secrets& s, int64_t deadline) {
  if (!read_exactly(c, s.peer_nonce, kNonceBytes, deadline)) return false;
  if (!read_exactly(c, s.received, kProofBytes, deadline)) return false;
  if (!proof(s.k, kViewerLabel, s.peer_nonce, s.own_nonce, s.expected)) return false;
  // A wrong proof gets nothing back: the viewer never sees a proof of ours.
  if (CRYPTO_memcmp(s.received, s.expected, kProofBytes) != 0) return false;
  if (!proof(s.k, kSenderLabel, s.own_nonce, s.peer_nonce, s.mine)) return false;
  return write_all(c, s.mine, kProofBytes, deadline);
}

bool viewer_side(Connection& c, Secrets& s, int64_t deadline) {
  if (!read_exactly(c, s.peer_nonce, kNonceBytes, deadline)) return false;
  if (!proof(s.k, kViewerLabel, s.own_nonce, s.peer_nonce, s.mine)) return false;
  if (!write_all(c, s.mine, kProofBytes, deadline)) return false;
  if (!read_exactly(c, s.received, kProofBytes, deadline)) return false;
  if (!proof(s.k, kSenderLabel, s.peer_nonce, s.own_nonce, s.expected)) return false;
  return CRYPTO_memcmp(s.received, s.expected, kProofBytes) == 0;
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

bool exchange(const char* key, KeySide side, Connection& c) {
  const Crypto_use_of_this_thread ends_with_the_check;
  Secrets s;
  if (!zyk::rdv::key_check_secret(key, s.k)) return false;
  if (RAND_bytes(s.own_nonce, kNonceBytes) != 1) return false;
  // One deadline for the whole exchange of this side, from its first write.
  const int64_t deadline = net::deadline_after_ms(kDeadlineMs);
  if (!write_all(c, s.own_nonce, kNonceBytes, deadline)) return false;
  return side == KeySide::sender ? sender_side(c, s, deadline) : viewer_side(c, s, deadline);
}

}  // namespace

int compare_keys(const char* key, KeySide side, Connection& data) {
  if (exchange(key, side, data)) {
    zyk_inform(stderr, "keys match\n");
    return 1;
  }
  fputs("HBQ: keys do not match\n", stderr);
  return 0;
}
