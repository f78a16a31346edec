#include "protocol/rdv_keysecret.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/sync.h"

namespace zyk::rdv {
namespace {

constexpr char kSalt[] = "HBQ-key-check-v1";
constexpr int kIterations = 100000;
// A process meets few keys (a sender one, a viewer one per sender); the bound only keeps a
// long-lived plug-in from growing without end.
constexpr size_t kMaxCached = 32;
constexpr size_t kTagBytes = 32;

// A key is recognised by a digest under a random value of this process, so the cache keeps no
// copy of the key itself.
struct Entry {
  unsigned char tag[kTagBytes];
  unsigned char secret[kKeySecretBytes];
};

// The cache lock is held across a derivation, so each key is derived exactly once even when
// several threads check it at the same moment.
struct Cache {
  Mutex lock;
  std::vector<Entry> entries;  // oldest first
  unsigned char tag_key[32];
  bool tag_key_drawn = false;
};

Cache& cache() {
  // Never destroyed: threads may check keys while the process ends. Reserved, so secrets are
  // never left behind in memory that a reallocation freed.
  static Cache& c = *[] {
    Cache* fresh = new Cache;
    fresh->entries.reserve(kMaxCached);
    return fresh;
  }();
  return c;
}

void forget(Entry& e) { OPENSSL_cleanse(&e, sizeof e); }

// HMAC-SHA256 of key under the process's random value (drawn on first use; lock held).
bool tag_of(Cache& c, const char* key, unsigned char out[kTagBytes]) {
  if (!c.tag_key_drawn) {
    if (RAND_bytes(c.tag_key, sizeof c.tag_key) != 1) return false;
    c.tag_key_drawn = true;
  }
  unsigned int length = 0;
  return HMAC(EVP_sha256(), c.tag_key, sizeof c.tag_key,
              reinterpret_cast<const unsigned char*>(key), std::strlen(key), out, &length) &&
         length == kTagBytes;
}

}  // namespace

bool key_check_secret(const char* key, unsigned char out[kKeySecretBytes]) {
  if (!key) key = "";
  Cache& c = cache();
  std::lock_guard<Mutex> hold(c.lock);
  Entry fresh{};
  if (!tag_of(c, key, fresh.tag)) return false;
  for (const Entry& e : c.entries) {
    if (CRYPTO_memcmp(e.tag, fresh.tag, kTagBytes) == 0) {
      std::memcpy(out, e.secret, kKeySecretBytes);
      forget(fresh);
      return true;
    }
  }
  bool ok = PKCS5_PBKDF2_HMAC(key, static_cast<int>(std::strlen(key)),
                              reinterpret_cast<const unsigned char*>(kSalt), sizeof kSalt - 1,
                              kIterations, EVP_sha256(), kKeySecretBytes, fresh.secret) == 1;
  if (ok) {
    std::memcpy(out, fresh.secret, kKeySecretBytes);
    if (c.entries.size() == kMaxCached) {
      forget(c.entries.front());
      c.entries.erase(c.entries.begin());
    }
    c.entries.push_back(fresh);
  }
  forget(fresh);
  return ok;
}

}  // namespace zyk::rdv
