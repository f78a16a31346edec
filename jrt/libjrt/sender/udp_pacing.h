// The sender's UDP decisions, free of sockets and threads so each can be tested on its own:
// whether a link's round-trip time suits UDP, whether a datagram is the link's probe, how the
// acknowledgement stream is cut into records, and how each acknowledgement moves the link's pacing.
//
// Callers: check_network (the RTT rule), the probe listener (udp_probe_check), the link's sender
// loop as it reads acknowledgements (ack_scanner, udp_pacing_evaluate). None of these lock
// anything: a udp_pacing_state and an ack_scanner belong to one link's loop.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "jrt/libjrt/wire.h"

// ---- Round-trip test of automatic UDP mode ----------------------------------------------------

// Below 26 ms TCP keeps up on its own; 100000 ms and more is no measurement at all.
inline constexpr long UDP_RTT_MIN_MS = 26;
inline constexpr long UDP_RTT_MAX_MS = 99999;

// Whether a measured round-trip time (ms; -1 when the measurement failed) selects UDP.
inline bool udp_rtt_selects(long rtt_ms) {
  return rtt_ms >= UDP_RTT_MIN_MS && rtt_ms <= UDP_RTT_MAX_MS;
}

// ---- Probe validation -------------------------------------------------------------------------

enum class udp_probe_verdict {
  valid,
  foreign_source,  // not from the address of the link's TCP peer
  bad_type,        // first byte other than 0xE0 (also an empty datagram)
  short_datagram,  // fewer than the probe's 40 bytes
  bad_len,         // 16-bit len other than 40
  wrong_words,     // proof words other than the link's
};

struct udp_probe_check_result {
  udp_probe_verdict verdict = udp_probe_verdict::bad_type;
  uint8_t type = 0;  // the datagram's first byte (0 when empty), for the listener's message
};

// A datagram is the link's probe when it comes from the TCP peer's IPv4 address (any port: the
// receiver's UDP socket has its own), holds at least the 40 probe bytes (more are ignored), has
// type 0xE0 and len 40, and carries both of the link's proof words (a link whose words are both 0
// has none and accepts no probe). The source is checked first, so nothing from a stranger is
// looked at.
udp_probe_check_result udp_probe_check(std::span<const uint8_t> datagram, uint32_t word_a,
                                       uint32_t word_b, const sockaddr_in& source,
                                       const sockaddr_in& tcp_peer);

// The listener's lines for a checked datagram, after "udp received %d bytes\n": exactly the
// messages of the wire protocol for type, len and words, and one line for the refusals it adds.
std::string udp_probe_report(const udp_probe_check_result& r);

// ---- Acknowledgement stream -------------------------------------------------------------------

struct ack_scan_event {
  enum kind_t { ack, skipped } kind = ack;
  // For ack: the record (only percent matters to pacing); for skipped: unused.
  ack_msg record{};
};

// Cuts the receiver's byte stream into ack_msg records by the wire's rule: bytes other than 0x0B
// are passed over; once 1500 of them passed without a 0x0B, one acknowledgement is released
// without evaluation (a skipped event); a 0x0B starts a record whose other 1499 bytes follow.
// Fed chunks of any size, it gives the events that byte-at-a-time reading would give, so the
// reader may recv() large chunks. Holds one record's bytes at most.
class ack_scanner {
 public:
  // Appends to events what the bytes complete, in stream order.
  void feed(std::span<const uint8_t> bytes, std::vector<ack_scan_event>& events);
  // Non-0x0B bytes passed since the last event (0..1499), or bytes of a record held (1..1499).
  size_t pending() const { return m_in_record ? m_held : m_skipped; }
  bool in_record() const { return m_in_record; }

 private:
  // An ack_msg is 1500 bytes; the same count of stray bytes stands for one lost record.
  static constexpr size_t kRecord = ack_msg::wire_size;

  bool m_in_record = false;
  size_t m_skipped = 0;
  size_t m_held = 0;
  uint8_t m_buf[kRecord] = {};
};

// ---- Pacing ------------------------------------------------------------------------------------

// The gap between tiles never grows beyond this: past it UDP would be slower than TCP.
inline constexpr uint32_t UDP_PACING_MAX_MS = 20;
// The lowest percent of a frame that counts as arrived (100 without show-partial).
inline constexpr uint32_t UDP_GOOD_PERCENT = 95;
// Runs that move the pacing: a long streak of good frames quickens, a short one of bad slows.
inline constexpr uint32_t UDP_GOOD_RUN_TO_QUICKEN = 3000;
inline constexpr uint32_t UDP_BAD_RUN_TO_SLOW = 3;

// Pacing and acknowledgement statistics of one link; written only by its loop.
struct udp_pacing_state {
  uint32_t pacing_ms = 0;
  uint32_t good_run = 0;
  uint32_t bad_run = 0;
  uint8_t last_bad_percent = 0;
  uint32_t slowdowns = 0;  // since the last quickening
};

enum class udp_pacing_event { none, quickened, slowed };

struct udp_pacing_result {
  bool good = false;
  udp_pacing_event event = udp_pacing_event::none;  // what the caller prints
  uint32_t pacing_ms = 0;                           // the pacing after this acknowledgement
};

// One acknowledgement's percent, with the link's show-partial copy. A slowdown that would pass
// UDP_PACING_MAX_MS leaves the pacing there and reports no event.
udp_pacing_result udp_pacing_evaluate(udp_pacing_state& s, uint8_t percent, bool show_partial);

// The line to print for an event: "UDP pacing quickened to %d ms\n" or
// "UDP pacing slowed to %d ms to reduce loss rate\n"; empty for none.
std::string udp_pacing_message(const udp_pacing_result& r);
