/*
 * Simulates one direction of a network link. Stream bytes, FIN markers, datagrams and raw packets
 * join one line, each stamped with a due time from a token-bucket rate cap plus a fixed delay.
 * Only datagrams face random loss, duplication and reordering. The caller takes items with pop_due
 * once they are due, then reports their fate through written_stream, written_packet,
 * sent_datagram, dropped_datagram or discarded. Each of those subtracts from the queued byte count
 * that the push methods added. Counters are relaxed atomics, so the fields of a counts() snapshot
 * need not agree with each other.
 */
#include "tools/linkemu/link.h"

#include <algorithm>
#include <climits>

namespace zyk::linkemu {

uint64_t Prng::next() {
  // Adds a fixed increment to the state and scrambles the sum with two xor-shift-multiply rounds,
  // so a given seed always yields the same sequence.
  uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool Prng::chance(double percent) {
  // The top 53 bits give a double in [0, 1), so a percent of 0 never fires and a percent of 100
  // always does.
  const double unit = double(next() >> 11) * 0x1.0p-53;  // [0, 1)
  return unit * 100.0 < percent;
}

Direction::Direction(const LinkParams& params, uint64_t seed) : m_params(params), m_prng(seed) {}

size_t Direction::room() const {
  const size_t q = queued();
  // Free bytes below queue_limit, or 0 when the queued count is at or above it.
  return q >= m_params.queue_limit ? 0 : m_params.queue_limit - q;
}

// A token bucket run ahead of time: tokens may go negative, and an item leaves once the debt
// before it is paid off. Departures therefore follow arrival order and never decrease.
int64_t Direction::departure(int64_t now, size_t bytes) {
  // With no rate cap, every item departs at once and only delay_ns spaces them.
  if (m_params.bytes_per_s <= 0) return now;
  const double rate = m_params.bytes_per_s;
  // Example at 1,000,000 bytes/s: 2 ms idle adds 2000 tokens, capped at kBurstBytes. With 500
  // tokens left, a 1500-byte item brings tokens to -1000 and departs 1 ms later.
  m_tokens = std::min(kBurstBytes, m_tokens + double(now - m_bucket_ns) * 1e-9 * rate);
  m_bucket_ns = now;
  m_tokens -= double(bytes);
  if (m_tokens >= 0) return now;
  return now + int64_t(-m_tokens / rate * 1e9);
}

void Direction::add_queued(size_t bytes) {
  const uint64_t q = m_queued.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  // Peak is the highest queued total seen right after any add.
  if (q > m_peak.load(std::memory_order_relaxed)) m_peak.store(q, std::memory_order_relaxed);
}

void Direction::sub_queued(size_t bytes) { m_queued.fetch_sub(bytes, std::memory_order_relaxed); }

void Direction::schedule(int64_t now, Item item, int copies) {
  const size_t bytes = item.data.size() * size_t(copies);
  item.due_ns = departure(now, bytes) + m_params.delay_ns;
  // A duplicate is a copy placed just before the original with the same due time; the departure is
  // charged for both copies' bytes.
  if (copies > 1) m_line.push_back(item);
  m_line.push_back(std::move(item));
}

void Direction::push_stream(int64_t now, int slot, uint32_t gen, const uint8_t* data,
                            size_t length) {
  m_tcp_in.fetch_add(length, std::memory_order_relaxed);
  add_queued(length);
  // Without a rate cap nothing is gained by cutting the read into segments.
  const size_t step = m_params.bytes_per_s > 0 ? kSegmentBytes : std::max<size_t>(length, 1);
  for (size_t at = 0; at < length; at += step) {
    Item item;
    item.slot = slot;
    item.gen = gen;
    item.data.assign(data + at, data + std::min(length, at + step));
    schedule(now, std::move(item), 1);
  }
}

void Direction::push_fin(int64_t now, int slot, uint32_t gen) {
  Item item;
  item.slot = slot;
  item.gen = gen;
  item.fin = true;
  schedule(now, std::move(item), 1);
}

void Direction::push_datagram(int64_t now, int slot, uint32_t gen, const uint8_t* data,
                              size_t length) {
  m_in.fetch_add(1, std::memory_order_relaxed);
  const bool lose = m_prng.chance(m_params.loss_pct);
  const bool duplicate = m_prng.chance(m_params.duplicate_pct);
  const bool reorder = m_prng.chance(m_params.reorder_pct);
  if (lose) {
    m_lost.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const int copies = duplicate ? 2 : 1;
  // Loss is decided before room is checked, so a lost datagram is never also counted as dropped. A
  // duplicate needs room for both copies.
  if (length * size_t(copies) > room()) {
    m_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (duplicate) m_duplicated.fetch_add(1, std::memory_order_relaxed);
  add_queued(length * size_t(copies));
  Item item;
  item.slot = slot;
  item.gen = gen;
  item.datagram = true;
  item.data.assign(data, data + length);
  // Only one datagram is held at a time. While one is held, a later reorder roll goes out normally
  // and is not counted as reordered.
  if (reorder && !m_held) {
    m_reordered.fetch_add(1, std::memory_order_relaxed);
    m_held = Held{std::move(item), copies, now + m_params.reorder_hold_ns};
    return;
  }
  schedule(now, std::move(item), copies);
  // The held datagram is scheduled right after the next one, so it arrives behind it.
  if (m_held) {
    schedule(now, std::move(m_held->item), m_held->copies);
    m_held.reset();
  }
}

bool Direction::push_packet(int64_t now, const uint8_t* data, size_t length) {
  if (length > room()) {
    m_packets_dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  m_packets_in.fetch_add(1, std::memory_order_relaxed);
  add_queued(length);
  Item item;
  item.data.assign(data, data + length);
  schedule(now, std::move(item), 1);
  return true;
}

int64_t Direction::next_due() const {
  // The earliest time pop_due can yield anything, or INT64_MAX when nothing is queued or held.
  int64_t due = m_line.empty() ? INT64_MAX : m_line.front().due_ns;
  if (m_held) due = std::min(due, m_held->deadline_ns);
  return due;
}

bool Direction::pop_due(int64_t now, Item* out) {
  // An expired held item joins the line at now before the front is tested, so it can be returned
  // in this same call.
  if (m_held && m_held->deadline_ns <= now) {
    schedule(now, std::move(m_held->item), m_held->copies);
    m_held.reset();
  }
  if (m_line.empty() || m_line.front().due_ns > now) return false;
  *out = std::move(m_line.front());
  m_line.pop_front();
  return true;
}

void Direction::written_stream(size_t bytes) {
  m_tcp_out.fetch_add(bytes, std::memory_order_relaxed);
  sub_queued(bytes);
}

void Direction::written_packet(size_t bytes) {
  m_packets_out.fetch_add(1, std::memory_order_relaxed);
  sub_queued(bytes);
}

void Direction::sent_datagram(size_t bytes) {
  m_out.fetch_add(1, std::memory_order_relaxed);
  sub_queued(bytes);
}

void Direction::dropped_datagram(size_t bytes) {
  m_dropped.fetch_add(1, std::memory_order_relaxed);
  sub_queued(bytes);
}

// Only lowers the queued byte count and bumps no counter.
void Direction::discarded(size_t bytes) { sub_queued(bytes); }

DirectionCounts Direction::counts() const {
  DirectionCounts c;
  const auto r = std::memory_order_relaxed;
  c.datagrams_in = m_in.load(r);
  c.datagrams_out = m_out.load(r);
  c.lost = m_lost.load(r);
  c.reordered = m_reordered.load(r);
  c.duplicated = m_duplicated.load(r);
  c.dropped = m_dropped.load(r);
  c.tcp_in = m_tcp_in.load(r);
  c.tcp_out = m_tcp_out.load(r);
  c.packets_in = m_packets_in.load(r);
  c.packets_out = m_packets_out.load(r);
  c.packets_dropped = m_packets_dropped.load(r);
  c.peak_queued = m_peak.load(r);
  return c;
}

}  // namespace zyk::linkemu
