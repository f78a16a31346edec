// One direction of the emulated link: what crosses it, when it comes out, and what is lost on the
// way. Pure logic over times the caller passes in (monotonic nanoseconds), so its decisions can be
// tested without sockets. Used by the relay's event loop thread only; the counters are atomics so
// that another thread may read them while the relay runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace zyk::linkemu {

// SplitMix64: a fixed, documented generator, so a seed gives the same decisions on every build
// (the standard library's distributions may differ between versions).
class Prng {
 public:
  explicit Prng(uint64_t seed) : m_state(seed) {}
  uint64_t next();
  // True with probability percent / 100; always draws exactly one number.
  bool chance(double percent);

 private:
  uint64_t m_state;
};

// Mixed into the seed for a link's back direction, so the two directions decide apart.
inline constexpr uint64_t kBackSeedMix = 0xA5A5A5A5A5A5A5A5ull;

struct LinkParams {
  int64_t delay_ns = 0;
  double bytes_per_s = 0;  // 0: no rate cap
  double loss_pct = 0;
  double reorder_pct = 0;
  double duplicate_pct = 0;
  size_t queue_limit = 0;  // bytes held in this direction at most (delay line and output)
  // A datagram held back for reordering leaves after the next datagram, or after this long when
  // no other datagram comes.
  int64_t reorder_hold_ns = 0;
};

// A TCP segment, a TCP end of stream (fin, no data) or a datagram, with the connection or flow it
// belongs to: slot and generation, so an item of a closed slot's earlier user is discarded.
struct Item {
  int64_t due_ns = 0;
  int slot = 0;
  uint32_t gen = 0;
  bool datagram = false;
  bool fin = false;
  std::vector<uint8_t> data;
};

struct DirectionCounts {
  uint64_t datagrams_in = 0, datagrams_out = 0, lost = 0, reordered = 0, duplicated = 0;
  uint64_t dropped = 0;  // beyond the queue bound, or refused by the socket
  uint64_t tcp_in = 0, tcp_out = 0;
  // Packets that are not datagrams (linkemu --netns: IP packets other than UDP).
  uint64_t packets_in = 0, packets_out = 0, packets_dropped = 0;
  uint64_t peak_queued = 0;
};

class Direction {
 public:
  // The token bucket holds one full-size packet: a bottleneck link passes nothing faster than its
  // rate for longer than that.
  static constexpr double kBurstBytes = 1500;
  // TCP bytes cross in segments of a typical Ethernet MSS, so a rate cap paces them smoothly.
  static constexpr size_t kSegmentBytes = 1448;

  Direction(const LinkParams& params, uint64_t seed);

  // Bytes that may still enter before the queue bound; TCP reading pauses at 0.
  size_t room() const;
  void push_stream(int64_t now, int slot, uint32_t gen, const uint8_t* data, size_t length);
  void push_fin(int64_t now, int slot, uint32_t gen);
  // Draws the loss, duplicate and reorder decisions (three numbers per datagram, whatever the
  // outcome, so the same sequence of datagrams always meets the same decisions).
  void push_datagram(int64_t now, int slot, uint32_t gen, const uint8_t* data, size_t length);
  // One packet that is never lost, reordered or duplicated, only delayed and rate-capped; dropped
  // (false) when it does not fit in the queue bound, as a router drops it.
  bool push_packet(int64_t now, const uint8_t* data, size_t length);

  // Earliest time something is due (an item, or a held datagram's release); INT64_MAX if none.
  int64_t next_due() const;
  // Takes the first item due by now. Its bytes stay counted as queued until written() or
  // discarded() says where they went.
  bool pop_due(int64_t now, Item* out);

  void written_stream(size_t bytes);
  void written_packet(size_t bytes);
  void sent_datagram(size_t bytes);
  void dropped_datagram(size_t bytes);
  void discarded(size_t bytes);

  size_t queued() const { return m_queued.load(std::memory_order_relaxed); }
  DirectionCounts counts() const;

 private:
  struct Held {
    Item item;
    int copies;
    int64_t deadline_ns;
  };
  int64_t departure(int64_t now, size_t bytes);
  void schedule(int64_t now, Item item, int copies);
  void add_queued(size_t bytes);
  void sub_queued(size_t bytes);

  LinkParams m_params;
  Prng m_prng;
  double m_tokens = kBurstBytes;
  int64_t m_bucket_ns = 0;
  // Due times never decrease (constant delay after a FIFO bucket), so a plain queue keeps order.
  std::deque<Item> m_line;
  std::optional<Held> m_held;

  std::atomic<uint64_t> m_queued{0}, m_peak{0};
  std::atomic<uint64_t> m_in{0}, m_out{0}, m_lost{0}, m_reordered{0}, m_duplicated{0};
  std::atomic<uint64_t> m_dropped{0}, m_tcp_in{0}, m_tcp_out{0};
  std::atomic<uint64_t> m_packets_in{0}, m_packets_out{0}, m_packets_dropped{0};
};

}  // namespace zyk::linkemu
