// UDP road fuzzing: express packets through the receiver's frame accounting, probes through the
// sender's probe check, and the acknowledgement stream through the scanner and the pacing.
//
// Input: records of one selector byte, a 16-bit little-endian length and that many bytes (cut
// short at the end of the input). Selector % 4: 0 express datagram; 1 the TCP road's frame (the
// first four bytes, little-endian), then an express datagram; 2 probe; 3 a chunk of the
// acknowledgement stream. Every invariant the reader and the ack reader rely on is checked here.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "jrt/libjrt/sender/udp_pacing.h"
#include "receiver/engine/udp_frames.h"

namespace {

void require(bool ok) {
  if (!ok) abort();
}

void express(udp_frame_state& s, std::span<const uint8_t> d) {
  const int32_t frame_before = s.udp_frame;
  const udp_frame_state before = s;
  const udp_step_result r = udp_frame_step(s, d);
  if (r.parsed.refusal != udp_refusal::none || r.actions.too_far_ahead) {
    require(r.actions.count == 0);
    require(r.parsed.refusal != udp_refusal::none ? s == before && !r.parsed.message.empty()
                                                  : s.udp_frame == -1 || s == before);
    return;
  }
  // A frame is adopted only within the window ahead of the newer of the UDP and the TCP frame.
  const int64_t reference = std::max(r.actions.forgot_frame ? -1 : frame_before, s.road_frame);
  require(reference < 0 || int64_t(s.udp_frame) <= reference + kUdpFramesAhead);
  require(s.udp_frame >= frame_before || r.actions.forgot_frame);
  require(s.mcus_needed >= 1);
  require(r.actions.count <= udp_frame_actions::kMax);
  for (const udp_action& a : r.actions.actions()) {
    if (a.kind != udp_action::tile) continue;
    const udp_tile_action& t = a.tile_draw;
    require(t.jpeglet_offset >= jrt_tile_hdr::wire_size && t.jpeglet_length >= 1);
    require(t.jpeglet_offset + t.jpeglet_length + 2 == d.size());
    require(t.width >= 1 && t.width <= s.win_w && t.height >= 1 && t.height <= s.win_h);
    require(t.frame == s.udp_frame && t.mcu_width >= 8 && t.mcu_height >= 8);
  }
}

void probe(std::span<const uint8_t> d) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(0x7F000001);
  const udp_probe_check_result r = udp_probe_check(d, 0x01020304, 0x05060708, peer, peer);
  require(r.verdict != udp_probe_verdict::valid || d.size() >= jrt_udp_probe::wire_size);
  require(!udp_probe_report(r).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  udp_frame_state frames;
  ack_scanner scanner;
  udp_pacing_state pacing;
  std::vector<ack_scan_event> events;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t selector = data[at];
    const size_t n = std::min<size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
    const std::span<const uint8_t> bytes(data + at + 3, n);
    at += 3 + n;
    switch (selector % 4) {
      case 0:
        express(frames, bytes);
        break;
      case 1:
        if (bytes.size() < 4) break;
        frames.road_frame = int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 |
                                    uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24);
        express(frames, bytes.subspan(4));
        break;
      case 2:
        probe(bytes);
        break;
      case 3:
        events.clear();
        scanner.feed(bytes, events);
        require(scanner.pending() < ack_msg::wire_size);
        for (const ack_scan_event& e : events) {
          if (e.kind != ack_scan_event::ack) continue;
          require(e.record.type == JRT_ACK_MSG_TYPE);
          udp_pacing_evaluate(pacing, e.record.percent, (selector & 4) != 0);
          require(pacing.pacing_ms <= UDP_PACING_MAX_MS);
        }
        break;
    }
  }
  return 0;
}
