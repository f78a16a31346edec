// Reused heap buffers for stripes, payloads and codec output. Header-only: the codec libraries,
// which link nothing of ours, take it as well as the interceptor and the receiver engine.
//
// A buffer_pool hands out buffers of at least the size asked for and takes them back through
// buffer_pool::release, a plain release function that can travel with the data (jrt_free_fn) and
// be called from any thread: each buffer carries its pool in a small header in front of it. The
// pool keeps at most max_idle idle buffers and max_idle_bytes idle bytes; a buffer returned
// beyond that is freed (the smallest idle ones go first), so what it holds never exceeds the
// largest buffer asked for times max_idle. Buffers start at alignment bytes (a power of two, at
// least malloc's own, which is the default). Buffers in use are not the pool's to bound: their
// owners' queues are. A pool must outlive every buffer it handed out (the pools are process-wide
// and never destroyed; their modules drain them when unloaded). Thread-safe; one mutex held
// only to pick or file a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace zyk {

class buffer_pool {
 public:
  buffer_pool(size_t max_idle, size_t max_idle_bytes, size_t alignment = alignof(std::max_align_t))
      : m_max_idle(max_idle),
        m_max_idle_bytes(max_idle_bytes),
        m_alignment(alignment < alignof(header) ? alignof(header) : alignment),
        m_offset((sizeof(header) + m_alignment - 1) / m_alignment * m_alignment) {
    m_idle.reserve(max_idle + 1);  // filing never allocates
  }
  ~buffer_pool() {
    for (header* h : m_idle) dispose(h);
  }
  buffer_pool(const buffer_pool&) = delete;
  buffer_pool& operator=(const buffer_pool&) = delete;

  // At least n bytes, contents undefined (whatever the last user left); nullptr when memory is
  // short. The smallest idle buffer that holds n is reused unless it is more than twice as
  // large (a small tile would tie up a stripe's buffer); else a new one of exactly n (rounded up
  // to the alignment) is made.
  void* take(size_t n) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      // From the most recently filed down: of equal fits the one still warm in the cache wins.
      size_t best = m_idle.size();
      for (size_t i = m_idle.size(); i-- > 0;) {
        if (m_idle[i]->capacity >= n && m_idle[i]->capacity / 2 <= n &&
            (best == m_idle.size() || m_idle[i]->capacity < m_idle[best]->capacity)) {
          best = i;
        }
      }
      if (best != m_idle.size()) {
        header* h = m_idle[best];
        m_idle.erase(m_idle.begin() + std::ptrdiff_t(best));
        m_idle_bytes -= h->capacity;
        return h + 1;
      }
    }
    if (n > SIZE_MAX - m_offset - m_alignment) return nullptr;
    size_t bytes = m_offset + n;
    void* block;
    if (m_alignment == alignof(header)) {
      block = std::malloc(bytes);
    } else {
      bytes = (bytes + m_alignment - 1) / m_alignment * m_alignment;  // as aligned_alloc wants
      block = std::aligned_alloc(m_alignment, bytes);
    }
    if (!block) return nullptr;
    auto* h = reinterpret_cast<header*>(static_cast<char*>(block) + m_offset) - 1;
    h->pool = this;
    h->capacity = bytes - m_offset;
    return h + 1;
  }

  // Gives a buffer from take() back to its pool; nullptr is ignored.
  static void release(void* p) {
    if (!p) return;
    header* h = static_cast<header*>(p) - 1;
    h->pool->file(h);
  }

  // Bytes a buffer from take() can hold.
  static size_t capacity(const void* p) { return (static_cast<const header*>(p) - 1)->capacity; }

  // Frees the idle buffers and keeps none from now on (a module that holds a pool is being
  // unloaded; buffers still out are freed when they come back).
  void drain() {
    std::vector<header*> idle;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_draining = true;
      idle.swap(m_idle);
      m_idle_bytes = 0;
    }
    for (header* h : idle) dispose(h);
  }

  size_t idle() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_idle.size();
  }
  size_t idle_bytes() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_idle_bytes;
  }

 private:
  // Right in front of every buffer; its size keeps the buffer as aligned as malloc's own.
  struct alignas(std::max_align_t) header {
    buffer_pool* pool;
    size_t capacity;
  };

  // Frees a buffer's whole block, which begins m_offset bytes before the buffer.
  static void dispose(header* h) { std::free(reinterpret_cast<char*>(h + 1) - h->pool->m_offset); }

  void file(header* h) {
    std::vector<header*> evicted;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (m_draining || h->capacity > m_max_idle_bytes) {
        evicted.push_back(h);
      } else {
        m_idle.push_back(h);
        m_idle_bytes += h->capacity;
        while (m_idle.size() > m_max_idle || m_idle_bytes > m_max_idle_bytes) {
          size_t smallest = 0;
          for (size_t i = 1; i < m_idle.size(); ++i) {
            if (m_idle[i]->capacity < m_idle[smallest]->capacity) smallest = i;
          }
          evicted.push_back(m_idle[smallest]);
          m_idle_bytes -= m_idle[smallest]->capacity;
          m_idle.erase(m_idle.begin() + std::ptrdiff_t(smallest));
        }
      }
    }
    for (header* e : evicted) dispose(e);  // outside the lock: a large free may unmap
  }

  const size_t m_max_idle;
  const size_t m_max_idle_bytes;
  const size_t m_alignment;
  const size_t m_offset;  // from a block's start to its buffer: the header, padded to alignment
  mutable std::mutex m_lock;
  std::vector<header*> m_idle;
  size_t m_idle_bytes = 0;
  bool m_draining = false;
};

}  // namespace zyk
