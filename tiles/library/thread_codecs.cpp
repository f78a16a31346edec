#include "tiles/library/thread_codecs.h"

#include <new>

namespace zyk::tiles {

namespace {

// Owns the thread's pair. Released when the thread ends: nothing else can reach a thread's
// codecs, and keeping them would leak one pair per thread that ever coded.
struct ThreadCodecsHolder {
  ThreadCodecs pair{nullptr, nullptr};
  bool made = false;
  ~ThreadCodecsHolder() {
    delete pair.encoder;
    delete pair.decoder;
  }
};

}  // namespace

ThreadCodecs* GetThreadCodecs() {
  static thread_local ThreadCodecsHolder holder;
  if (holder.made) return &holder.pair;
  auto* encoder = new (std::nothrow) CJPEGEncoder();
  auto* decoder = new (std::nothrow) CJPEGDecoder();
  if (!encoder || !decoder) {
    delete encoder;
    delete decoder;
    return nullptr;
  }
  holder.pair = ThreadCodecs{encoder, decoder};
  holder.made = true;
  return &holder.pair;
}

}  // namespace zyk::tiles
