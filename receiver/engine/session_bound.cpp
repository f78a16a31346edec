/*
 * Counts the bytes a session's peer makes the process hold against kSessionHeldBytes. heap_bytes
 * and pixel_buffer_bytes turn a request into what the allocator really takes. session_take and
 * session_give move one of the table's counters, and note_held raises the table's peak. Window
 * buffers go through hold_window_bytes, and decode output through decode_reservation, which gives
 * its bytes back when destroyed or retaken.
 */
#include "receiver/engine/session_bound.h"

#include "common/buffer_pool.h"
#include "common/log.h"
#include "receiver/engine/backend.h"
#include "receiver/engine/diag.h"

static const zyk::log vlog("receiver.session_bound");

int64_t heap_bytes(int64_t n) {
  if (n <= 0) return 0;
  constexpr int64_t kMappedFrom = 128 * 1024;  // glibc's default mmap threshold
  constexpr int64_t kPage = 4096;
  if (n >= kMappedFrom) return (n + 16 + kPage - 1) / kPage * kPage;
  // For 100 bytes this is (100 + 8 + 15) / 16 * 16 = 112, and 10 bytes gives 32. At 128 KiB a
  // 16-byte header is added and the sum rounds up to 33 pages, 135168.
  const int64_t chunk = (n + 8 + 15) / 16 * 16;
  return chunk < 32 ? 32 : chunk;
}

int64_t pixel_buffer_bytes(const void* p, jrt_free_fn free_fn, int64_t n) {
  if (p && free_fn == zyk::buffer_pool::release) {
    constexpr int64_t kPoolHeader = 16;
    return heap_bytes(int64_t(zyk::buffer_pool::capacity(p)) + kPoolHeader);
  }
  return heap_bytes(n);
}

void note_held(window_table* table) {
  if (!table) return;
  const int64_t held = table->held_bytes();
  int64_t peak = table->held_peak.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads peak when it fails, so the loop ends once this value is stored
  // or another thread has stored a higher one.
  while (held > peak &&
         !table->held_peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
}

bool session_take(window_table* table, std::atomic<int64_t>& counter, int64_t bytes) {
  if (!table || bytes <= 0) return true;
  // The bytes are added first, then checked and taken back if refused, so two threads adding at
  // once each see the other's bytes.
  counter.fetch_add(bytes, std::memory_order_relaxed);
  if (table->held_bytes() > kSessionHeldBytes) {
    counter.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  note_held(table);
  return true;
}

void session_give(window_table* table, std::atomic<int64_t>& counter, int64_t bytes) {
  if (table && bytes > 0) counter.fetch_sub(bytes, std::memory_order_relaxed);
}

bool hold_window_bytes(wndw* w, int64_t bytes) {
  window_table* table = w ? w->table : nullptr;
  return !table || session_take(table, table->window_bytes, bytes);
}

void release_window_bytes(wndw* w, int64_t bytes) {
  window_table* table = w ? w->table : nullptr;
  if (table) session_give(table, table->window_bytes, bytes);
}

void report_window_refused(const wndw* w, int64_t bytes, const char* what) {
  receiver_refusals().windows_over_bound.fetch_add(1, std::memory_order_relaxed);
  vlog.every_second().warn(__LINE__,
                           "HBQ: window %x is not drawn: its %s (%lld MiB) would pass the %lld "
                           "MiB a sender's session may hold",
                           w ? w->appWindow : 0u, what, static_cast<long long>(bytes >> 20),
                           static_cast<long long>(kSessionHeldBytes >> 20));
}

void decode_reservation::take(wndw* w, int64_t bytes, bool off_painter) {
  // Giving back first keeps a second take on the same reservation from leaving the earlier bytes
  // counted.
  give_back();
  m_ok = true;
  window_table* table = w ? w->table : nullptr;
  if (!table || bytes <= 0) return;
  const window_backend& backend = receiver_window_backend();
  // The backend frees what it can before the check, so its freed patches lower the held bytes this
  // take is measured against.
  if (backend.MakeRoom && !off_painter) backend.MakeRoom(w, bytes);
  if (!session_take(table, table->decode_bytes, bytes)) {
    m_ok = false;
    report_bound_drops(receiver_refusals().packets_over_bound, vlog.every_second(), __LINE__,
                       kSessionHeldBytes, 1, "stripe to decode is");
    return;
  }
  // The table is recorded only on success, so give_back after a refusal subtracts nothing.
  m_table = table;
  m_bytes = bytes;
}

void decode_reservation::give_back() {
  if (m_table) session_give(m_table, m_table->decode_bytes, m_bytes);
  m_table = nullptr;
  m_bytes = 0;
}
