// The session's TCP message loop: echoes the handshake, then turns each message into a draw
// packet for the painter or handles it on the spot.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/zyk_common.h"
#include "jrt/libjrt/wire.h"
#include "platform/net.h"
#include "receiver/engine/diag.h"
#include "receiver/engine/receiver.h"

static const zyk::log vlog("receiver.tcp_reader");

namespace net = zyk::platform::net;

namespace {

// closed: recv returned 0, so the peer shut its side; failed: recv returned an error, and errno
// still holds it for the caller to record.
enum class read_result { ok, closed, failed };

// MSG_WAITALL: a stripe's megabytes come in one call instead of one per arrival of data; the loop
// still takes what a signal or a closing peer cuts short.
read_result receive_exactly(int fd, void* buffer, size_t n) {
  auto* at = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = net::recv_some(fd, at + got, n - got, MSG_WAITALL);
    // A signal that interrupts the wait retries the read for the bytes still missing, instead of
    // ending the session.
    if (r < 0 && errno == EINTR) continue;
    // A peer that closes partway through also lands here: the bytes already read are dropped with
    // the session.
    if (r == 0) return read_result::closed;
    if (r < 0) return read_result::failed;
    // Each chunk is counted as it arrives, so a read that later fails still counts what it got.
    receiver_traffic_counters().tcp_bytes.fetch_add(r, std::memory_order_relaxed);
    got += size_t(r);
  }
  return read_result::ok;
}

// Stream of a pixel or frame-end message type; -1 for the other types.
int stream_of(int32_t type) {
  // The stream goes to the painter with each pixel and frame-end packet, and decides whether the
  // after-UDP counter counts a message.
  switch (type) {
    case JRT_PIXELS_COMPRESSED:
    case JRT_PIXELS:
    case JRT_FRAME_END:
    case JRT_TILES:
      return JRT_STREAM_MAIN;
    case JRT_TU_PIXELS:
    case JRT_TU_FRAME_END:
      return JRT_STREAM_TU;
    case JRT_UPDATE_PIXELS:
    case JRT_UPDATE_FRAME_END:
      return JRT_STREAM_UPDATE;
    default:
      return -1;
  }
}

// Pixel payloads come from the reused pool: they are the bulk of what a session reads.
bool carries_pixels(int32_t type) {
  return type == JRT_PIXELS_COMPRESSED || type == JRT_PIXELS || type == JRT_TU_PIXELS ||
         type == JRT_UPDATE_PIXELS || type == JRT_TILES;
}

void count_main_pixels_after_udp(const wndw& w, int stream, int32_t frame) {
  // first_udp_frame below 0 means no UDP frame yet. With first 40, frame 42 is counted and frame
  // 39 is not.
  if (stream != JRT_STREAM_MAIN) return;
  const int32_t first = w.first_udp_frame.load(std::memory_order_relaxed);
  if (first >= 0 && frame >= first) {
    receiver_traffic_counters().tcp_main_pixels_after_udp.fetch_add(1, std::memory_order_relaxed);
  }
}

// The TCP road is key-checked: its frame numbers are the reference for the UDP reader's.
void note_road_frame(wndw* w, int32_t frame) {
  // The stored frame only rises: an older or repeated frame leaves it as it is. A null window, as
  // for a frame end or ack of an unknown window, is skipped.
  if (w && frame > w->tcp_frame.load(std::memory_order_relaxed)) {
    w->tcp_frame.store(frame, std::memory_order_relaxed);  // this thread alone writes it
  }
}

// The session's peer as its lines name it: the sender's address when the socket has one.
void name_peer(window_table* table, int fd, const char* host) {
  // With neither an IPv4 peer address nor a host, table->peer keeps whatever it held.
  if (!table) return;
  sockaddr_in peer{};
  char address[INET_ADDRSTRLEN] = {};
  if (net::peer_address(fd, &peer) && peer.sin_family == AF_INET &&
      inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address)) {
    std::snprintf(table->peer, sizeof table->peer, "the sender at %s:%u", address,
                  unsigned(ntohs(peer.sin_port)));
  } else if (host && *host) {
    std::snprintf(table->peer, sizeof table->peer, "the sender at %s", host);
  }
}

// The one line a session that the reader ends leaves: why, and with whom.
void say_session_ends(const window_table* table, const char* why, ...)
    __attribute__((format(printf, 2, 3)));
void say_session_ends(const window_table* table, const char* why, ...) {
  // Text longer than the buffer is cut at 255 characters; the line is still printed.
  char text[256];
  va_list args;
  va_start(args, why);
  std::vsnprintf(text, sizeof text, why, args);
  va_end(args);
  vlog.always("HBQ: receiver ends the session with %s: %s\n", table ? table->peer : "the sender",
              text);
}

// A window the sender named that the session has no room for: the table holds its first
// kWindows for the whole session, so a sender that names more is not one to go on with.
void say_window_refused(const window_table* table, uint32_t window) {
  // kWindows + 1 is the ordinal the refused window would have had in the table.
  say_session_ends(table, "window %x would be its window %d, past the %d a session may have",
                   window, window_table::kWindows + 1, window_table::kWindows);
}

}  // namespace

int Jrt_receiver::tcp_reader(client_slot& slot) {
  // refused is the default, so a failing handshake traces as the receiver's refusal; message_loop
  // overwrites it with how the loop ended.
  m_tcp_end = tcp_end::refused;
  // With no sockets the handshake passes trivially, but no loop runs. The release store publishes
  // what the handshake set up to threads that load m_set_up with acquire.
  if (handshake(slot) == loop_end::normal && slot.count > 0) {
    m_set_up.store(true, std::memory_order_release);
    // Only the first socket carries messages; the others are only handshaken. The loop's result is
    // not used: how it ended is in m_tcp_end for the trace below.
    message_loop(slot.sockets[0]);
  }
  trace_tcp_end();
  return 0;
}

void Jrt_receiver::trace_tcp_end() const {
  if (!zyk::log_verbose()) return;
  // A nonzero ending means this receiver ended the session and has already said why, so that takes
  // precedence over m_tcp_end.
  if (windows && windows->ending.load(std::memory_order_relaxed) != 0) {
    vlog.trace("session ended by this receiver (see above)\n");
    return;
  }
  switch (m_tcp_end) {
    case tcp_end::sender_close:
      vlog.trace("done: the sender closed the session\n");
      return;
    case tcp_end::sender_hung_up:
      vlog.trace("done: the sender closed the connection\n");
      return;
    case tcp_end::hung_up_midway:
      vlog.trace("session ended: the sender closed the connection in the middle of a message\n");
      return;
    case tcp_end::broken: {
      char text[128];
      vlog.trace("session ended: the connection to the sender broke: %s\n",
                 strerror_r(m_tcp_error, text, sizeof text));
      return;
    }
    case tcp_end::refused:
      vlog.trace("session ended by this receiver after the error above\n");
      return;
  }
}

Jrt_receiver::loop_end Jrt_receiver::handshake(client_slot& slot) {
  // Each socket in turn reads the fixed-size handshake word and echoes it back unchanged; any
  // failed read or write ends the whole setup.
  for (int i = 0; i < slot.count; ++i) {
    uint8_t word[tcp_handshake::wire_size];
    if (!net::recv_exact_until(slot.sockets[i], word, sizeof word, receiver_setup_deadline())) {
      vlog.always("HBQ: receiver error reading handshake\n");
      return loop_end::error;
    }
    if (!net::send_all_until(slot.sockets[i], word, sizeof word, receiver_setup_deadline())) {
      vlog.always("HBQ: receiver error writing handshake\n");
      return loop_end::error;
    }
  }
  return loop_end::normal;
}

Jrt_receiver::loop_end Jrt_receiver::message_loop(int fd) {
  // The peer is named once, before any message, so every end-of-session line from here on carries
  // it.
  name_peer(windows, fd, host);
  for (;;) {
    jrt_bytes<jrt_msg_hdr> raw;
    const read_result r = receive_exactly(fd, raw.data(), raw.size());
    // A close that falls between messages is a normal hang-up, not an error.
    if (r == read_result::closed) {
      m_tcp_end = tcp_end::sender_hung_up;
      return loop_end::normal;
    }
    if (r == read_result::failed) {
      m_tcp_end = tcp_end::broken;
      // errno is saved at once, before any later call can overwrite it; the trace prints it only
      // for a broken connection.
      m_tcp_error = errno;
      return loop_end::error;
    }
    jrt_msg_hdr hdr;
    // The header is decoded and checked before any field is used, so the length below is bounded
    // before it sizes an allocation.
    jrt_decode(raw, hdr);

    const jrt_wire_error check = jrt_check(hdr);
    if (check != jrt_wire_error::ok) {
      say_session_ends(windows, "message type %d window %x: %s", hdr.type, uint32_t(hdr.window),
                       jrt_wire_error_text(check));
      return loop_end::error;
    }

    // One byte more than the payload, always 0, so a title is terminated whatever was sent. The
    // length has passed the checks above before anything is allocated for it.
    char* payload = nullptr;
    // The free function travels with the pointer: malloc'd payloads use rthd_free, pool buffers
    // the pool's release, so whoever ends up owning the payload frees it the right way.
    jrt_free_fn payload_free = rthd_free;
    if (hdr.length > 0) {
      if (carries_pixels(hdr.type)) {
        payload = static_cast<char*>(receiver_payload_pool().take(size_t(hdr.length) + 1));
        payload_free = zyk::buffer_pool::release;
      } else {
        payload = static_cast<char*>(std::malloc(size_t(hdr.length) + 1));
      }
      if (!payload) {
        vlog.always("HBQ: memory allocation fails\n");
        return loop_end::error;
      }
      // The terminator is written before the read, so it is in place even if the read fails and at
      // the end of every payload handled.
      payload[hdr.length] = 0;
      const read_result got = receive_exactly(fd, payload, size_t(hdr.length));
      if (got != read_result::ok) {
        m_tcp_end = got == read_result::closed ? tcp_end::hung_up_midway : tcp_end::broken;
        m_tcp_error = errno;
        vlog.always("HBQ: receiver read error\n");
        // No handler owns the payload yet, so it is freed here on every failed read.
        payload_free(payload);
        return loop_end::error;
      }
    }

    const loop_end end = handle_message(hdr, payload, payload_free);
    // Handlers that pass the payload on set it to null; a payload they only read, such as a
    // visible region's bytes, is freed here.
    if (payload) payload_free(payload);  // whatever the handling did not hand on
    // CLOSE is tested after the payload is freed, so nothing leaks, and it ends the loop normally
    // whatever the handler returned.
    if (hdr.type == JRT_CLOSE) {
      m_tcp_end = tcp_end::sender_close;
      return loop_end::normal;
    }
    if (end == loop_end::error) return loop_end::error;
  }
}

// Handles one message; a payload handed on to its new owner is taken out of `payload`.
Jrt_receiver::loop_end Jrt_receiver::handle_message(const jrt_msg_hdr& hdr, char*& payload,
                                                    jrt_free_fn payload_free) {
  // Non-pixel types get -1, but the stream is only passed on for pixel and frame-end types.
  const int stream = stream_of(hdr.type);
  switch (hdr.type) {
    case JRT_CLOSE:
      return loop_end::normal;

    case JRT_PIXELS_COMPRESSED:
    case JRT_PIXELS:
    case JRT_TU_PIXELS:
    case JRT_UPDATE_PIXELS:
    case JRT_TILES: {
      // With 1 a null result means the session has no room for the window and ends it; the calls
      // with 0 (frame ends, acks) pass a null window on instead.
      wndw* w = find_window(uint32_t(hdr.window), 1);
      if (!w) {
        say_window_refused(windows, uint32_t(hdr.window));
        return loop_end::error;
      }
      note_road_frame(w, hdr.frame);
      count_main_pixels_after_udp(*w, stream, hdr.frame);
      void* pixels = payload;
      jrt_free_fn pixels_free = payload_free;
      int32_t codec_param = hdr.codec_param;
      // Tiles go to the painter undecoded; the -1 and empty geometry mark a tile from TCP, which
      // is decoded whole.
      if (hdr.type == JRT_TILES) {
        painter->tiles_packet(w, hdr.frame, codec_param, hdr.x, hdr.y, hdr.w, hdr.h, -1, pixels,
                              hdr.length, stream, pixels_free, tile_geometry{});
        payload = nullptr;
        return loop_end::normal;
      }
      // Decoding here is optional. Afterwards codec parameter 0 tells the painter the pixels are
      // already raw.
      if (hdr.type == JRT_PIXELS_COMPRESSED && painter->settings().decompress_in_receive_thread &&
          payload && codec_param >= 1) {
        void* decoded;
        jrt_free_fn decoded_free;
        if (!decompress_patch(payload, receiver_bpp.load(std::memory_order_relaxed), hdr.w, hdr.x,
                              hdr.y, hdr.h, hdr.length, &decoded, &decoded_free, codec_param)) {
          // On failure the compressed payload is still in payload, so the loop frees it.
          receiver_refusals().undecodable.fetch_add(1, std::memory_order_relaxed);
          vlog.always("HBQ: compression decoder returns error\n");
          return loop_end::error;
        }
        // Decoding succeeded: the compressed bytes are no longer needed, and the decoded buffer
        // goes on with its own free function.
        payload_free(payload);
        payload = nullptr;
        pixels = decoded;
        pixels_free = decoded_free;
        codec_param = 0;
      }
      painter->pixels_packet(w, hdr.frame, codec_param, hdr.x, hdr.y, hdr.w, hdr.h, pixels,
                             hdr.length, stream, pixels_free);
      // The painter now owns the pixels; clearing payload keeps the loop from freeing them.
      payload = nullptr;
      return loop_end::normal;
    }

    case JRT_WINDOW_SIZE:
    case JRT_WINDOW_GEOMETRY: {
      wndw* w = find_window(uint32_t(hdr.window), 1);
      if (!w) {
        say_window_refused(windows, uint32_t(hdr.window));
        return loop_end::error;
      }
      note_road_frame(w, hdr.frame);
      if (hdr.type == JRT_WINDOW_SIZE) {
        painter->size_packet(w, hdr.frame, hdr.w, hdr.h);
      } else {
        painter->geometry_packet(w, hdr.frame, hdr.x, hdr.y, hdr.w, hdr.h);
      }
      return loop_end::normal;
    }

    case JRT_FRAME_END:
    case JRT_TU_FRAME_END:
    case JRT_UPDATE_FRAME_END: {
      // An unknown window is not refused here: the painter still gets the frame end, with a null
      // window.
      wndw* w = find_window(uint32_t(hdr.window), 0);
      // A frame end marks the window's frame as fully received.
      if (w) w->percent.store(100, std::memory_order_relaxed);
      note_road_frame(w, hdr.frame);
      painter->frame_end_packet(w, hdr.frame, hdr.count, hdr.x, hdr.y, hdr.w, hdr.h, stream, 0, false,
                                windows);
      return loop_end::normal;
    }

    // COUNT messages are read and ignored.
    case JRT_COUNT:
      return loop_end::normal;

    case JRT_WINDOW_INFO:
      // window_info_message takes the payload, whose added terminating zero makes any title in it
      // a C string.
      window_info_message(hdr, payload);
      payload = nullptr;
      return loop_end::normal;

    case JRT_VISIBLE_REGION: {
      wndw* w = find_window(uint32_t(hdr.window), 1);
      if (!w) {
        say_window_refused(windows, uint32_t(hdr.window));
        return loop_end::error;
      }
      // The payload stays with the loop and is freed after this returns; a zero-length message
      // gives a null payload, which the parser must refuse or accept.
      region_record* region = parse_visible_region(payload, hdr.length, hdr.frame);
      if (!region) {
        say_session_ends(windows, "bad visible region (%d bytes)", hdr.length);
        return loop_end::error;
      }
      painter->region_packet(w, hdr.frame, region);
      return loop_end::normal;
    }

    case JRT_ACK: {
      wndw* w = find_window(uint32_t(hdr.window), 0);
      note_road_frame(w, hdr.frame);
      // m_link is shared, so the painter can send the ack after this thread has moved on; once the
      // session ends, send_once sends nothing.
      painter->ack_packet(w, hdr.frame, m_link, uint32_t(hdr.window), windows);
      // Freed here and cleared, so the loop does not free it a second time.
      free_checked(payload, "Problem in case JRT_ACK free(data)\n");
      payload = nullptr;
      return loop_end::normal;
    }

    case JRT_RELIABLE_ACK:
      vlog.every_second().always("Reliable R2S ACK received\n");
      // The release store pairs with acquire loads of reliable_ack elsewhere; the log line is
      // limited to once a second.
      windows->reliable_ack.store(1, std::memory_order_release);
      return loop_end::normal;

    default:
      // Any type the switch does not know ends the session rather than being skipped, since its
      // payload's meaning is unknown.
      say_session_ends(windows, "message type %d window %x is not one a sender sends", hdr.type,
                       uint32_t(hdr.window));
      return loop_end::error;
  }
}
