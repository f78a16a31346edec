#include "protocol/rdv_keysecret.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sync.h"

namespace zyk::rdv {
namespace {

constexpr char kSalt[] = "HBQ-key-check-v1";
constexpr int kIterations = 100000;
// A process meets few keys (a sender one, a viewer one per sender); the bound only keeps a
// long-lived plug-in from growing without end.
constexpr size_t kMaxCached = 32;

struct Entry {
  std::string key;
  unsigned char secret[kKeySecretBytes];
};

// The cache lock is held across a derivation, so each key is derived exactly once even when
// several threads check it at the same moment.
struct Cache {
  Mutex lock;
  std::vector<Entry> entries;  // oldest first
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

void forget(Entry& e) {
  OPENSSL_cleanse(e.secret, sizeof e.secret);
  OPENSSL_cleanse(e.key.data(), e.key.size());
}

}  // namespace

bool key_check_secret(const char* key, unsigned char out[kKeySecretBytes]) {
  if (!key) key = "";
  Cache& c = cache();
  c.lock.lock();
  for (const Entry& e : c.entries) {
    if (e.key == key) {
      std::memcpy(out, e.secret, kKeySecretBytes);
      c.lock.unlock();
      return true;
    }
  }
  Entry fresh{key, {}};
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
  c.lock.unlock();
  return ok;
}

}  // namespace zyk::rdv
