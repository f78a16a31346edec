/*
 * Turns raw UDP input into decisions: udp_probe_check gives a verdict (plus the first byte) that
 * udp_probe_report turns into text, ack_scanner::feed cuts acknowledgement bytes into events, and
 * udp_pacing_evaluate folds each acknowledgement's percent into a udp_pacing_state.
 * udp_pacing_message then prints the result. The scanner keeps its partial record or stray-byte
 * count between feed calls, so chunks must come in stream order. A pacing state must see its
 * link's acknowledgements one by one, in order.
 */
#include "jrt/libjrt/sender/udp_pacing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// ---- Probe validation -------------------------------------------------------------------------

udp_probe_check_result udp_probe_check(std::span<const uint8_t> datagram, uint32_t word_a,
                                       uint32_t word_b, const sockaddr_in& source,
                                       const sockaddr_in& tcp_peer) {
  udp_probe_check_result r;
  r.type = datagram.empty() ? 0 : datagram[0];
  // Only the IPv4 address is compared, not the port.
  if (source.sin_family != AF_INET || tcp_peer.sin_family != AF_INET ||
      source.sin_addr.s_addr != tcp_peer.sin_addr.s_addr) {
    r.verdict = udp_probe_verdict::foreign_source;
    return r;
  }
  if (datagram.empty() || r.type != JRT_UDP_PROBE_TYPE) {
    r.verdict = udp_probe_verdict::bad_type;
    return r;
  }
  jrt_udp_probe probe;
  if (!jrt_decode(datagram, probe)) {
    r.verdict = udp_probe_verdict::short_datagram;
    return r;
  }
  // A datagram long enough to decode can still declare another length, so this check is separate
  // from the short case.
  if (probe.len != jrt_udp_probe::wire_size) {
    r.verdict = udp_probe_verdict::bad_len;
    return r;
  }
  // Words both 0 are what a link without proof words has: nothing proves itself with them.
  const bool link_has_words = word_a != 0 || word_b != 0;
  r.verdict = link_has_words && probe.probe_word_a == word_a && probe.probe_word_b == word_b
                  ? udp_probe_verdict::valid
                  : udp_probe_verdict::wrong_words;
  return r;
}

std::string udp_probe_report(const udp_probe_check_result& r) {
  char line[64];
  switch (r.verdict) {
    case udp_probe_verdict::foreign_source:
      return "udp datagram not from the receiver's address ignored\n";
    case udp_probe_verdict::bad_type:
      snprintf(line, sizeof line, "msg type not correct %x %x\n", unsigned(r.type),
               unsigned(JRT_UDP_PROBE_TYPE));
      return line;
    case udp_probe_verdict::short_datagram:
      return "udp probe received\nudp probe too short\n";
    case udp_probe_verdict::bad_len:
      return "udp probe received\npayload size not correct\n";
    case udp_probe_verdict::wrong_words:
    // Both give the same text; the caller tells a valid probe apart by the verdict itself.
    case udp_probe_verdict::valid:
      return "udp probe received\nudp payload size correct for probe\n";
  }
  // Reached only for a verdict value outside the enumerators.
  return {};
}

// ---- Acknowledgement stream -------------------------------------------------------------------

void ack_scanner::feed(std::span<const uint8_t> bytes, std::vector<ack_scan_event>& events) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (!m_in_record) {
      // Pass over stray bytes up to the next 0x0B or until 1500 of them stand for a lost record.
      const size_t room = kRecord - m_skipped;
      const size_t avail = std::min(room, bytes.size() - i);
      const void* hit = std::memchr(bytes.data() + i, JRT_ACK_MSG_TYPE, avail);
      if (hit == nullptr) {
        m_skipped += avail;
        i += avail;
        if (m_skipped == kRecord) {
          events.push_back({ack_scan_event::skipped, {}});
          m_skipped = 0;
        }
        continue;
      }
      // Scanning resumes after the 0x0B, which is stored as the record's first byte.
      i = size_t(static_cast<const uint8_t*>(hit) - bytes.data()) + 1;
      m_skipped = 0;
      m_in_record = true;
      m_buf[0] = JRT_ACK_MSG_TYPE;
      m_held = 1;
      continue;
    }
    // Bytes past the record's end stay in the chunk and go back to scanning for the next 0x0B.
    const size_t take = std::min(kRecord - m_held, bytes.size() - i);
    std::memcpy(m_buf + m_held, bytes.data() + i, take);
    m_held += take;
    i += take;
    if (m_held == kRecord) {
      ack_scan_event e;
      e.kind = ack_scan_event::ack;
      // The buffer is exactly one record, so the decode's result is not checked.
      jrt_decode(std::span<const uint8_t>(m_buf, kRecord), e.record);
      events.push_back(e);
      m_in_record = false;
      m_held = 0;
    }
  }
}

// ---- Pacing ------------------------------------------------------------------------------------

namespace {

// One step slower; at the cap the pacing stays and nothing is reported.
void slow_down(udp_pacing_state& s, uint8_t percent, udp_pacing_result& r) {
  // At the cap, slowdowns and the event are left alone, but bad_run still resets, so another full
  // bad run is needed.
  if (s.pacing_ms + 1 > UDP_PACING_MAX_MS) {
    s.pacing_ms = UDP_PACING_MAX_MS;
  } else {
    s.pacing_ms += 1;
    s.slowdowns += 1;
    r.event = udp_pacing_event::slowed;
  }
  s.bad_run = 0;
  s.last_bad_percent = percent;
}

}  // namespace

udp_pacing_result udp_pacing_evaluate(udp_pacing_state& s, uint8_t percent, bool show_partial) {
  udp_pacing_result r;
  // Percent 97 is good with show_partial; without it only 100 counts.
  r.good = percent >= UDP_GOOD_PERCENT && (show_partial || percent >= 100);
  if (r.good) {
    s.good_run += 1;
    s.bad_run = 0;
    // It takes 3001 good acknowledgements in a row; while pacing is 0, good_run keeps counting and
    // nothing quickens.
    if (s.good_run > UDP_GOOD_RUN_TO_QUICKEN && s.pacing_ms > 0) {
      s.pacing_ms -= 1;
      s.slowdowns = 0;
      s.good_run = 0;
      s.last_bad_percent = uint8_t(percent - 1);  // percent >= 95 here
      r.event = udp_pacing_event::quickened;
    }
  } else {
    s.bad_run += 1;
    // A first slowdown needs only the bad run; a further one also a percent above the one of the
    // previous slowdown, i.e. only while slowing down still helped.
    const bool first = s.slowdowns == 0;
    // This needs four bad acknowledgements in a row. After a slowdown at 80, further bad ones at
    // 70 only lengthen bad_run; the next one above 80 slows again.
    if (s.bad_run > UDP_BAD_RUN_TO_SLOW && (first || percent > s.last_bad_percent))
      slow_down(s, percent, r);
  }
  // The pacing is returned even when nothing changed.
  r.pacing_ms = s.pacing_ms;
  return r;
}

std::string udp_pacing_message(const udp_pacing_result& r) {
  char line[80];
  switch (r.event) {
    case udp_pacing_event::quickened:
      snprintf(line, sizeof line, "UDP pacing quickened to %d ms\n", int(r.pacing_ms));
      return line;
    case udp_pacing_event::slowed:
      snprintf(line, sizeof line, "UDP pacing slowed to %d ms to reduce loss rate\n",
               int(r.pacing_ms));
      return line;
    case udp_pacing_event::none:
      break;
  }
  return {};
}
