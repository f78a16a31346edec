// Receiver sessions against scripted senders over a socket pair: set-up, the message loop, and a
// table of hostile byte streams that must end the session and nothing else.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/tests/log_capture.h"
#include "common/tests/test_support.h"
#include "jrt/libjrt/jrt_config.h"
#include "platform/net.h"
#include "receiver/engine/diag.h"
#include "receiver/engine/receiver.h"
#include "receiver/plugin/plugin_backend.h"
#include "receiver/tests/receiver_test_support.h"
#include "tests/support/eventually.h"

namespace {

using receiver_test::header;
using receiver_test::log;
using receiver_test::script;

// One session on the receiver's end of a socket pair, a writer thread on the peer's end.
struct session_run {
  // The session runs on fd[0]; the test writes and reads fd[1] as the sender.
  receiver_test::socket_pair pair;
  // Over a socket pair, the session's ending lines name the sender by the name given here, as
  // "sender at localhost" in the hostile cases shows.
  std::unique_ptr<Jrt_receiver> rx = std::make_unique<Jrt_receiver>("localhost");
  // Set by the session thread once bridge_receiver returns; ends() and the destructor read it.
  std::atomic<bool> done{false};
  // Started by the constructor, so every run has a live session from the start, even one that is
  // never sent a byte.
  std::thread session;
  std::thread writer;
  // Filled only by collect().
  std::vector<uint8_t> replies;

  session_run() {
    session = std::thread([this] {
      rx->bridge_receiver(pair.fd[0]);
      done = true;
    });
  }
  // Writes the bytes in chunks of at most `chunk`, pausing between them, then optionally closes.
  void send(std::vector<uint8_t> bytes, bool close_after, size_t chunk = 1 << 20, int pause_ms = 0) {
    // The single writer thread starts here, so send may be called once per run: assigning to a
    // joinable std::thread terminates the program. The bytes are moved into the thread.
    writer = std::thread([this, bytes = std::move(bytes), close_after, chunk, pause_ms] {
      for (size_t at = 0; at < bytes.size();) {
        const size_t n = std::min(chunk, bytes.size() - at);
        // MSG_NOSIGNAL makes a closed receiver show up as an error return instead of SIGPIPE.
        const ssize_t w = ::send(pair.fd[1], bytes.data() + at, n, MSG_NOSIGNAL);
        // Stops quietly once the receiver's end is gone or shut down.
        if (w <= 0) return;
        at += size_t(w);
        if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      }
      // Half-close: the receiver reads end of stream while the test can still read its replies on
      // fd[1].
      if (close_after) ::shutdown(pair.fd[1], SHUT_WR);
    });
  }
  // Waits (bounded) for the session to end on its own; true when it did.
  bool ends(int ms = 5000) {
    return zyk::test::eventually([&] { return done.load(); }, ms);
  }
  // Waits (bounded) until the receiver has sent at least n bytes.
  bool received(size_t n, int ms = 5000) {
    return zyk::test::eventually(
        [&] {
          // Drains first, so replies grows between polls.
          collect();
          return replies.size() >= n;
        },
        ms);
  }
  // Everything the receiver sent so far.
  void collect() {
    uint8_t b[65536];
    for (;;) {
      // Non-blocking: the call returns -1 when nothing is queued and 0 at end of stream, and
      // either ends the drain.
      const ssize_t r = recv(pair.fd[1], b, sizeof b, MSG_DONTWAIT);
      if (r <= 0) break;
      replies.insert(replies.end(), b, b + r);
    }
  }
  ~session_run() {
    if (!done) ::shutdown(pair.fd[1], SHUT_RDWR);  // a failed test must not hang
    // The session is joined before fd[0] is shut down. That shutdown then makes a writer still
    // blocked in send fail, so its join cannot hang.
    session.join();
    ::shutdown(pair.fd[0], SHUT_RDWR);
    if (writer.joinable()) writer.join();
  }
};

struct Session : testing::Test {
  // Every session in these tests paints through the recording backend and loads the run-length
  // codecs. The shared log is emptied so counts start at zero.
  void SetUp() override {
    receiver_set_window_backend(&receiver_test::kRecordingBackend);
    receiver_set_codec_loader(receiver_test::load_rle_codecs);
    log().clear();
  }
  void TearDown() override {
    // By now every run of the test has been destroyed, so no session may still hold the shared
    // painter.
    EXPECT_EQ(receiver_single_painter_refs(), 0);
    EXPECT_EQ(receiver_single_painter(), nullptr);
    // Reset so these global choices do not leak into other suites.
    receiver_set_window_backend(nullptr);
    receiver_set_codec_loader(nullptr);
  }
};

// Run-length encodes w x h pixels of 4 bytes each and copies the result out, freeing the codec's
// buffer with the free function it returned.
std::vector<uint8_t> rle(const std::vector<uint8_t>& raw, int w, int h) {
  void* out;
  jrt_free_fn out_free;
  int size = 0, word = 0;
  rle_compress(raw.data(), 4, w, h, &out, &out_free, &size, &word, nullptr);
  std::vector<uint8_t> bytes(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + size);
  out_free(out);
  return bytes;
}

// A compressed main-pixels stripe at x 5. Callers pair it with rle() output, or with junk bytes
// when decoding is meant to fail.
jrt_msg_hdr stripe_header(int32_t window, int32_t frame, int32_t y, int32_t w, int32_t h) {
  jrt_msg_hdr m = header(JRT_PIXELS_COMPRESSED, window, frame);
  m.x = 5;
  m.y = y;
  m.w = w;
  m.h = h;
  m.count = JRT_PIXELS_COUNT_MAIN;
  m.codec_param = 1;
  return m;
}

// Window 0x77 gets a 40 x 5 geometry, then a frame of two stripes, 40 x 3 at y 0 and 40 x 2 at y
// 3, whose frame end counts 2. An ack, a reliable ack, a count message and a window-info title
// follow.
TEST_F(Session, FramesArrivePixelExactAndEveryAckIsAnswered) {
  const auto top = receiver_test::stripe_pixels(40, 3, 1);
  const auto bottom = receiver_test::stripe_pixels(40, 2, 2);
  jrt_msg_hdr geometry = header(JRT_WINDOW_GEOMETRY, 0x77, 1);
  geometry.w = 40;
  geometry.h = 5;
  jrt_msg_hdr end = header(JRT_FRAME_END, 0x77, 1);
  end.count = 2;
  end.x = 5;
  end.w = 40;
  end.h = 5;
  jrt_msg_hdr ack = header(JRT_ACK, 0x77, 1);
  jrt_msg_hdr info = header(JRT_WINDOW_INFO, 0x77, /*toplevel*/ 0x70);
  const char title[] = {'v', 'i', 'e', 'w'};  // not terminated on the wire
  jrt_msg_hdr count = header(JRT_COUNT, 0x77);

  session_run run;
  script s;
  s.open()
      .msg(geometry)
      .msg(stripe_header(0x77, 1, 0, 40, 3), rle(top, 40, 3))
      .msg(stripe_header(0x77, 1, 3, 40, 2), rle(bottom, 40, 2))
      .msg(end)
      .msg(ack, std::vector<uint8_t>(JRT_ACK_PAYLOAD_SIZE, 0))
      .msg(header(JRT_RELIABLE_ACK, 0))
      .msg(count, {1, 2, 3})
      .msg(info, std::vector<uint8_t>(title, title + sizeof title));
  // The peer stays until the painter answered: acknowledgements of an ended session are dropped.
  run.send(s.bytes, false);
  // 128 bytes of RemoteseatInfo, the 4-byte handshake echo and the 1500-byte ack. The ack's
  // arrival shows the painter handled everything sent before it.
  ASSERT_TRUE(run.received(128 + 4 + 1500));
  ::shutdown(run.pair.fd[1], SHUT_WR);
  // The half-close lets the session end on its own.
  ASSERT_TRUE(run.ends());
  // Picks up anything sent after the last poll.
  run.collect();

  // RemoteseatInfo, the handshake echo, one ack_msg.
  ASSERT_EQ(run.replies.size(), 128u + 4u + 1500u);
  RemoteseatInfo info_reply;
  // Decodes the first record of the replies.
  ASSERT_TRUE(jrt_decode(run.replies, info_reply));
  EXPECT_EQ(info_reply.base, JRT_MAGIC);
  EXPECT_EQ(info_reply.rsbase, JRT_MAGIC + 1);
  EXPECT_EQ(info_reply.flags1, 0x0Fu);
  EXPECT_EQ(info_reply.info_size, 128u);
  const auto handshake = jrt_encoded(tcp_handshake{});
  // The echo follows the 128-byte info unchanged.
  EXPECT_TRUE(std::equal(handshake.begin(), handshake.end(), run.replies.begin() + 128));
  // The ack starts after 128 + 4 = 132 bytes.
  const uint8_t* a = run.replies.data() + 132;
  EXPECT_EQ(a[0], 0x0B);
  EXPECT_EQ(a[3], 100) << "a TCP frame end makes the window complete";
  EXPECT_EQ(a[12], 1);

  // One frame end gives one swap, carrying both stripes painted since the window's previous swap.
  ASSERT_EQ(log().swaps.size(), 1u);
  const auto& frame = log().swaps[0];
  EXPECT_EQ(frame.window, 0x77u);
  ASSERT_EQ(frame.patches.size(), 2u);
  // The decoded stripes match the raw pixels byte for byte.
  EXPECT_EQ(frame.patches[0].pixels, top);
  EXPECT_EQ(frame.patches[1].pixels, bottom);
  EXPECT_EQ(frame.patches[1].y, 3);
  // One JRT_RELIABLE_ACK message, counted once.
  EXPECT_EQ(run.rx->windows->reliable_ack.load(), 1);
  // The four title bytes, unterminated on the wire, read back as a terminated string under
  // toplevel 0x70, and window 0x77 maps to that toplevel.
  EXPECT_STREQ(window_info_title(0x70), "view");
  EXPECT_EQ(window_info_toplevel(0x77), 0x70u);
}

// 100000 raw bytes are exactly 250 x 100 pixels of 4 bytes, and the i * 7 pattern makes any
// misplaced byte show. The bytes go out in chunks of 1000, so both the header and the payload
// arrive over many reads.
TEST_F(Session, RecordsSplitAcrossManyReadsAreAssembled) {
  std::vector<uint8_t> raw(100000 / 4 * 4);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 7);
  jrt_msg_hdr m = header(JRT_PIXELS, 9, 1);
  m.w = 250;
  m.h = 100;
  jrt_msg_hdr end = header(JRT_FRAME_END, 9, 1);
  end.count = 1;
  session_run run;
  script s;
  s.open().msg(m, raw).msg(end);
  // The peer stays until the frame is painted: packets of an ended session are dropped.
  run.send(s.bytes, false, /*chunk*/ 1000, /*pause*/ 0);
  ASSERT_TRUE(log().wait_for([] { return log().swaps.size() == 1; }));
  ::shutdown(run.pair.fd[1], SHUT_WR);
  ASSERT_TRUE(run.ends());
  ASSERT_EQ(log().swaps.size(), 1u);
  // at(0) fails the test with an exception instead of reading past an empty list.
  EXPECT_EQ(log().swaps[0].patches.at(0).pixels, raw);
}

// Chunks of 100 bytes with 20 ms pauses split the configuration header across reads. Only the
// 128-byte info and the 4-byte echo come back.
TEST_F(Session, HeaderInTwoSegmentsIsAccepted) {
  session_run run;
  script s;
  s.open();
  run.send(s.bytes, true, /*chunk*/ 100, /*pause*/ 20);
  ASSERT_TRUE(run.ends());
  run.collect();
  EXPECT_EQ(run.replies.size(), 128u + 4u);
}

// One sender flag value that draws no warnings, and zero, which draws both, with the latency
// warning first.
TEST_F(Session, SenderFeatureWarnings) {
  for (uint32_t flags : {0x0Bu, 0x0u}) {
    // The capture outlives the inner block, so it also holds what the session prints while it is
    // torn down.
    zyk::test::log_capture capture;
    {
      session_run run;
      script s;
      s.open(flags);
      run.send(s.bytes, true);
      ASSERT_TRUE(run.ends());
    }
    const std::string said = capture.text();
    const size_t latency = said.find("does not support latency-reducing features");
    const size_t rgba = said.find("does not support optimal encoding of RGBA images.  Performance");
    if (flags == 0x0B) {
      EXPECT_EQ(latency, std::string::npos);
      EXPECT_EQ(rgba, std::string::npos);
    } else {
      ASSERT_NE(latency, std::string::npos);
      ASSERT_NE(rgba, std::string::npos);
      EXPECT_LT(latency, rgba);
    }
  }
}

// A configuration header with a UDP port and two probe words, sent by hand because open() sets
// only sender_flags. The values stay readable from rx->windows after the session ends.
TEST_F(Session, UdpPortAndProofWordsAreKeptForTheProbes) {
  jrt_cfg_hdr cfg;
  cfg.udp_port = 7412;
  cfg.probe_word_a = 0xA5A5A5A5;
  cfg.probe_word_b = 0x5A5A5A5A;
  session_run run;
  script s;
  s.rec(cfg).rec(tcp_handshake{});
  zyk::test::log_capture capture;
  run.send(s.bytes, true);
  ASSERT_TRUE(run.ends());
  EXPECT_NE(capture.text().find("GOT PORT 7412\n"), std::string::npos);
  // rx lives as long as run, so its state can be read after the session thread has finished.
  EXPECT_EQ(run.rx->windows->udp_port, 7412);
  EXPECT_EQ(run.rx->windows->probe_word_a, 0xA5A5A5A5u);
  EXPECT_EQ(run.rx->windows->probe_word_b, 0x5A5A5A5Au);
}

// The painter is shared by all sessions and counted once per session.
TEST_F(Session, SessionsShareOnePainterUntilTheLastEnds) {
  auto first = std::make_unique<session_run>();
  auto second = std::make_unique<session_run>();
  // Both are counted as soon as the two runs are built, before either has been sent a byte.
  EXPECT_EQ(receiver_single_painter_refs(), 2);
  EXPECT_EQ(first->rx->painter, second->rx->painter);
  script s;
  s.open();
  first->send(s.bytes, true);
  ASSERT_TRUE(first->ends());
  // The first session's reference goes when its session ends, though its Jrt_receiver still
  // exists.
  EXPECT_EQ(receiver_single_painter_refs(), 1);
  EXPECT_NE(receiver_single_painter(), nullptr);
  second->send(s.bytes, true);
  ASSERT_TRUE(second->ends());
  // Ending the last session frees the painter while both runs are still alive.
  EXPECT_EQ(receiver_single_painter(), nullptr);
  first.reset();
  second.reset();
  session_run third;
  // A session started after that builds a new painter.
  EXPECT_NE(receiver_single_painter(), nullptr);
  third.send(s.bytes, true);
  ASSERT_TRUE(third.ends());
}

std::atomic<int> g_tile_decodes{0};
// Counts calls into the tile decoder; none is expected.
int counting_tile_decoder(const void*, int, int, int, int, int, int, void*) {
  ++g_tile_decodes;
  return 0;
}

// A hostile sender's tiles claiming 8000 x 8000 in 40 bytes cost the shared painter nothing: the
// honest session beside it has every frame shown, and the hostile one is only refused.
TEST_F(Session, TileClaimsOfOneSessionDoNotHoldThePainterForAnother) {
  // Installed in the global codec table. The checks below are EXPECTs, so it is always removed at
  // the end.
  jrt_codecs.DecompressTilesPatch = counting_tile_decoder;
  g_tile_decodes = 0;
  // The refusal counter is process-wide, so only its growth counts.
  const int64_t refused = receiver_refusals().tile_claims.load();
  session_run hostile, honest;
  script h;
  h.open();
  // 200 tile messages for window 0x66, each claiming 8000 x 8000 with a 40-byte payload of zeros.
  constexpr int kClaims = 200;
  for (int i = 0; i < kClaims; ++i) {
    jrt_msg_hdr tile = header(JRT_TILES, 0x66, 1);
    tile.w = tile.h = 8000;
    tile.codec_param = 1;
    h.msg(tile, std::vector<uint8_t>(40, 0));
  }
  script g;
  g.open();
  // 20 frames of window 0x67, each one raw 8 x 8 stripe followed by a frame end counting it.
  constexpr int kFrames = 20;
  for (int f = 1; f <= kFrames; ++f) {
    jrt_msg_hdr stripe = header(JRT_PIXELS, 0x67, f);
    stripe.w = 8;
    stripe.h = 8;
    jrt_msg_hdr end = header(JRT_FRAME_END, 0x67, f);
    end.count = 1;
    g.msg(stripe, receiver_test::stripe_pixels(8, 8, uint32_t(f))).msg(end);
  }
  // Swallows the refusal lines.
  zyk::test::log_capture quiet;
  // Neither peer closes: the hostile session must outlive its refusals.
  hostile.send(h.bytes, false);
  honest.send(g.bytes, false);
  const bool shown = log().wait_for([] { return log().swaps.size() >= size_t(kFrames); });
  // Waits until the counter has grown by all 200 claims.
  const bool refused_all = zyk::test::eventually(
      [&] { return receiver_refusals().tile_claims.load() - refused >= kClaims; }, 5000);
  EXPECT_TRUE(shown);
  EXPECT_TRUE(refused_all);
  EXPECT_EQ(g_tile_decodes.load(), 0) << "no claim reached the decoder";
  // The run's destructor then shuts the peer, so the session ends.
  EXPECT_FALSE(hostile.done.load()) << "refused tiles end nothing";
  jrt_codecs.DecompressTilesPatch = nullptr;
}

// A loader that returns 0: the session ends before any reply, and the peer never writes.
TEST_F(Session, MissingCodecsEndTheSessionOnly) {
  receiver_set_codec_loader([] { return 0; });
  zyk::test::log_capture capture;
  {
    session_run run;
    ASSERT_TRUE(run.ends());
    run.collect();
    EXPECT_TRUE(run.replies.empty());
  }
  EXPECT_NE(capture.text().find("codecs could not be loaded"), std::string::npos);
}

TEST_F(Session, DecodeFailureInTheReceiveThreadEndsTheSession) {
  // jrt_read_config picks the setting up, so it is called again after the variable is unset, for
  // the tests that follow.
  setenv("HBQ_DECOMPRESS_IN_RECEIVE_THREAD", "1", 1);
  jrt_read_config();
  {
    session_run run;
    script s;
    // Six bytes cannot decode into a 64 x 64 stripe, so the decoder reports an error in the
    // receive thread.
    s.open().msg(stripe_header(1, 1, 0, 64, 64), {1, 2, 3, 4, 5, 6});
    zyk::test::log_capture capture;
    run.send(s.bytes, false);
    // EXPECT, not ASSERT, so the setting is always undone below.
    EXPECT_TRUE(run.ends());
    EXPECT_NE(capture.text().find("HBQ: compression decoder returns error\n"), std::string::npos);
  }
  unsetenv("HBQ_DECOMPRESS_IN_RECEIVE_THREAD");
  jrt_read_config();
}

// ---- Hostile senders --------------------------------------------------------------------------

struct hostile_case {
  const char* name;
  std::vector<uint8_t> bytes;
  bool peer_closes;     // false: the receiver must end the session while the peer stays
  bool replied;         // RemoteseatInfo sent
  std::string message;  // expected on the standard error stream ("" for none)
};

// Lets gtest print a case by its name rather than its bytes.
std::ostream& operator<<(std::ostream& os, const hostile_case& c) { return os << c.name; }

// Takes the script by value, so a chained temporary can be passed.
std::vector<uint8_t> bytes_of(script s) { return s.bytes; }

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  // Resumes one past each match, so overlapping matches count too.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

jrt_cfg_hdr cfg_with(uint32_t magic, uint32_t bpp) {
  jrt_cfg_hdr c;
  c.magic = magic;
  c.bpp = bpp;
  return c;
}

// A header only, for window 1, frame 1. Its length field is set, but no payload follows unless the
// caller adds one.
jrt_msg_hdr typed(int32_t type, int32_t length = 0) {
  jrt_msg_hdr h = header(type, 1, 1);
  h.length = length;
  return h;
}

// Raw pixels for window 1, with the given length and codec field.
jrt_msg_hdr pixels(int32_t w, int32_t h, int32_t length, int32_t codec) {
  jrt_msg_hdr m = header(JRT_PIXELS, 1, 1);
  m.w = w;
  m.h = h;
  m.length = length;
  m.codec_param = codec;
  return m;
}

// Geometry for n new windows, then one more of type `last` for another new window.
std::vector<uint8_t> many_windows(int n, int32_t last = JRT_WINDOW_GEOMETRY) {
  script s;
  s.open();
  for (int i = 0; i < n; ++i) {
    jrt_msg_hdr g = header(JRT_WINDOW_GEOMETRY, 1000 + i, 1);
    g.w = g.h = 10;
    s.rec(g);
  }
  if (last == JRT_VISIBLE_REGION) return s.msg(typed(JRT_VISIBLE_REGION, 4), {0, 0, 0, 0}).bytes;
  jrt_msg_hdr g = header(last, 1000 + n, 1);
  g.w = g.h = 10;
  return s.rec(g).bytes;
}

// What ends a session for its 1601st window, on the socket pair's peer.
std::string window_refused(uint32_t window) {
  // 160 bytes hold the line with the window written in hex by %x.
  char text[160];
  std::snprintf(text, sizeof text,
                "HBQ: receiver ends the session with the sender at localhost: window %x would be "
                "its window 1601, past the 1600 a session may have\n",
                window);
  return text;
}

std::vector<hostile_case> hostile_cases() {
  // A default configuration header, cut to 10 bytes in one case.
  std::vector<uint8_t> cfg_bytes = bytes_of(script().rec(jrt_cfg_hdr{}));
  // 64 << 20 plus 1 is 67108865, one byte above 64 MiB. A 10 x 10 raw stripe needs 400 bytes but
  // claims 4. The cut payload sends 50 of 100 bytes and closes. The cut-handshake case still gets
  // the 128-byte reply, so the reply goes out before the handshake is read. The close message ends
  // the session before the stripe after it, and its empty message matches any output.
  return {
      {"bad_magic", bytes_of(script().rec(cfg_with(0x12345678, 4))), false, false,
       "HBQ: Bad magic number 0x12345678\n"},
      {"header_cut_short", std::vector<uint8_t>(cfg_bytes.begin(), cfg_bytes.begin() + 10), true,
       false, "HBQ: read numBytes 10 calls returns error 0\nHBQ: receiver setup failure\n"},
      {"bpp_3", bytes_of(script().rec(cfg_with(JRT_MAGIC, 3))), false, false,
       "only 4 can be received"},
      {"handshake_cut_short", bytes_of(script().rec(jrt_cfg_hdr{}).raw("ab", 2)), true, true,
       "HBQ: receiver error reading handshake\n"},
      {"payload_above_64_mib", bytes_of(script().open().rec(typed(JRT_PIXELS_COMPRESSED, (64 << 20) + 1))),
       false, true, "bad length"},
      {"type_0", bytes_of(script().open().rec(typed(0))), false, true, "is not one a sender sends"},
      {"type_8_stripe", bytes_of(script().open().rec(typed(JRT_STRIPE))), false, true,
       "HBQ: receiver ends the session with the sender at localhost: message type 8 window 1 is "
       "not one a sender sends\n"},
      {"type_12", bytes_of(script().open().rec(typed(12))), false, true, "is not one a sender sends"},
      {"type_13", bytes_of(script().open().rec(typed(13))), false, true, "is not one a sender sends"},
      {"type_negative", bytes_of(script().open().rec(typed(-1))), false, true, "is not one a sender sends"},
      {"type_37", bytes_of(script().open().rec(typed(37))), false, true, "is not one a sender sends"},
      {"zero_width", bytes_of(script().open().rec(pixels(0, 10, 0, 0))), false, true, "width or height"},
      {"huge_height", bytes_of(script().open().rec(pixels(10, 16385, 0, 1))), false, true,
       "width or height"},
      {"raw_payload_short", bytes_of(script().open().msg(pixels(10, 10, 4, 0), {1, 2, 3, 4})), false,
       true, "payload shorter than its pixels"},
      {"payload_cut_short",
       bytes_of(script().open().rec(pixels(10, 10, 100, 1)).raw(std::string(50, 'x').data(), 50)),
       true, true, "HBQ: receiver read error\n"},
      {"geometry_window_1601", many_windows(1600), false, true, window_refused(1000 + 1600)},
      {"region_window_1601", many_windows(1600, JRT_VISIBLE_REGION), false, true,
       window_refused(1)},
      {"bad_region", bytes_of(script().open().msg(typed(JRT_VISIBLE_REGION, 5), {1, 0, 0, 0, 9})),
       false, true, "bad visible region"},
      {"close_message", bytes_of(script().open().rec(typed(JRT_CLOSE)).rec(typed(JRT_STRIPE))), false,
       true, ""},
  };
}

// Session's set-up and teardown, run once per table case.
struct HostileSender : Session, testing::WithParamInterface<hostile_case> {};

TEST_P(HostileSender, EndsTheSessionAndNothingElse) {
  const hostile_case& c = GetParam();
  zyk::test::log_capture capture;
  {
    session_run run;
    // When the peer does not close, only the receiver can end the session.
    run.send(c.bytes, c.peer_closes);
    ASSERT_TRUE(run.ends()) << "the session did not end";
    run.collect();
    // 128 bytes or more means the RemoteseatInfo went out.
    EXPECT_EQ(run.replies.size() >= 128, c.replied);
  }
  const std::string said = capture.text();
  EXPECT_NE(said.find(c.message), std::string::npos) << said;
  // Printed however the session ends.
  EXPECT_NE(said.find("leaving Jrt_receiver bridge_receiver\n"), std::string::npos);
  // However the session ended, its reason is told once.
  EXPECT_LE(count_of(said, "receiver ends the session"), 1) << said;
}

// Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Table, HostileSender, testing::ValuesIn(hostile_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The closing trace says which end ended the session and how. Traces need HBQ_VERBOSE when the
// library loads: the cases run in a child started with it.
TEST_F(Session, DISABLED_ClosingTraceSaysWhichEndEndedIt) {
  // Needs HBQ_VERBOSE when the library loads, so it runs only in the child started below.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* trace;
  };
  const std::string cut(50, 'x');
  for (const Case& c :
       {Case{"close_message", bytes_of(script().open().rec(typed(JRT_CLOSE))),
             "done: the sender closed the session\n"},
        Case{"hung_up", bytes_of(script().open()), "done: the sender closed the connection\n"},
        Case{"hung_up_midway",
             bytes_of(script().open().rec(pixels(10, 10, 100, 1)).raw(cut.data(), 50)),
             "session ended: the sender closed the connection in the middle of a message\n"},
        Case{"bad_region",
             bytes_of(script().open().msg(typed(JRT_VISIBLE_REGION, 5), {1, 0, 0, 0, 9})),
             "session ended by this receiver after the error above\n"}}) {
    zyk::test::log_capture capture;
    {
      session_run run;
      run.send(c.bytes, true);
      ASSERT_TRUE(run.ends()) << c.name;
    }
    // The ending is traced exactly once, and with no error line.
    EXPECT_EQ(capture.count(c.trace), 1) << c.name << ": " << capture.text();
    EXPECT_EQ(capture.count("zyk error"), 0) << c.name;
  }
}

TEST(SessionTrace, ClosingTraceSaysWhichEndEndedIt) {
  // The child runs this suite too; skipping here stops it from starting children of its own.
  if (zyk::test::is_child()) GTEST_SKIP();
  // Runs the disabled test in a child with HBQ_VERBOSE=1, and the child's exit status carries its
  // result.
  const auto r = zyk::test::run_self("Session.DISABLED_ClosingTraceSaysWhichEndEndedIt",
                                     {{"HBQ_VERBOSE", "1"}});
  EXPECT_EQ(r.status, 0) << r.err;
}

// ---- Set-up deadlines ------------------------------------------------------------------------

// A sender that goes silent during the set-up, with the connection still open, ends the session
// at the set-up deadline (shortened here).
struct SilentSender : HostileSender {
  // A 100 ms set-up deadline for every case. TearDown sets it back to 0 before Session's teardown
  // checks the painter.
  void SetUp() override {
    HostileSender::SetUp();
    receiver_set_setup_timeout_ms(100);
  }
  void TearDown() override {
    receiver_set_setup_timeout_ms(0);
    HostileSender::TearDown();
  }
};

TEST_P(SilentSender, EndsTheSessionAtTheSetupDeadline) {
  const hostile_case& c = GetParam();
  zyk::test::log_capture capture;
  {
    session_run run;
    // The peer stays open, so only the deadline can end the session.
    run.send(c.bytes, false);
    ASSERT_TRUE(run.ends()) << "a silent sender holds the session thread";
    run.collect();
    EXPECT_EQ(run.replies.size() >= 128, c.replied);
  }
  const std::string said = capture.text();
  EXPECT_NE(said.find(c.message), std::string::npos) << said;
}

std::vector<hostile_case> silent_cases() {
  const auto cfg = bytes_of(script().rec(jrt_cfg_hdr{}));
  // The expected text gives ETIMEDOUT by its number.
  static const std::string timed_out =
      "HBQ: read numBytes 0 calls returns error " + std::to_string(ETIMEDOUT) + "\n";
  // With nothing sent, a zero-byte read times out, and a header cut at 100 bytes times out the
  // same way. With the full header, the reply goes out and then the wait for the handshake, whole
  // or in part, times out.
  return {
      {"nothing_sent", {}, false, false, timed_out.c_str()},
      {"header_in_part", std::vector<uint8_t>(cfg.begin(), cfg.begin() + 100), false, false,
       "HBQ: read numBytes 100 calls"},
      {"no_handshake", cfg, false, true, "HBQ: receiver error reading handshake\n"},
      {"handshake_in_part", bytes_of(script().rec(jrt_cfg_hdr{}).raw("ab", 2)), false, true,
       "HBQ: receiver error reading handshake\n"},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, SilentSender, testing::ValuesIn(silent_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, SenderThatNeverReadsTheReplyEndsTheSessionAtTheDeadline) {
  // A shortened deadline, set back to 0 after the run.
  receiver_set_setup_timeout_ms(100);
  zyk::test::log_capture capture;
  {
    session_run run;
    // The receiver's direction is full before the reply: nothing more can go out.
    std::vector<uint8_t> filler(65536, 0);
    // Fills fd[0]'s sending direction without blocking until it refuses more. The RemoteseatInfo
    // then has no room, and only the deadline can end its send.
    while (::send(run.pair.fd[0], filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    // The peer never reads, so the buffer stays full.
    run.send(bytes_of(script().open()), false);
    ASSERT_TRUE(run.ends());
  }
  receiver_set_setup_timeout_ms(0);
  EXPECT_NE(capture.text().find("cannot send its RemoteseatInfo"), std::string::npos);
}

TEST_F(Session, HandshakeInTwoPiecesIsAccepted) {
  session_run run;
  // The configuration header and half the handshake word, then the rest.
  const auto bytes = bytes_of(script().open());
  // The first write stops two bytes short of the end, halfway through the 4-byte handshake word;
  // the rest follows 20 ms later.
  run.send(bytes, true, /*chunk*/ bytes.size() - 2, /*pause*/ 20);
  ASSERT_TRUE(run.ends());
  run.collect();
  EXPECT_EQ(run.replies.size(), 128u + 4u) << "the handshake is echoed";
}

// ---- Sessions that end while the painter is behind -------------------------------------------

jrt_msg_hdr raw_stripe(int32_t window, int32_t frame, int32_t w, int32_t h) {
  // The length is left at 0, and msg() fills it from the payload.
  jrt_msg_hdr m = header(JRT_PIXELS, window, frame);
  m.w = w;
  m.h = h;
  return m;
}

// count is the number of stripes the frame carried, as the callers use it.
jrt_msg_hdr frame_end_of(int32_t window, int32_t frame, int32_t count) {
  jrt_msg_hdr m = header(JRT_FRAME_END, window, frame);
  m.count = count;
  return m;
}

void send_all(int fd, const std::vector<uint8_t>& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    // An ASSERT in a void helper returns from the helper only; the caller goes on.
    ASSERT_GT(n, 0);
    at += size_t(n);
  }
}

// Painting of window 0xB1 waits at a gate until the test opens it: the painter falls behind.
struct paint_gate {
  // Guarded by lock: reached tells the test the painter is waiting, and open lets it go on.
  std::mutex lock;
  std::condition_variable changed;
  bool reached = false;
  bool open = false;
};
// Made once and never destroyed, like log(), so a painter still waiting cannot outlive it.
paint_gate& gate() {
  static paint_gate& g = *new paint_gate;
  return g;
}
int gated_paint(wndw* w, int32_t x, int32_t y, int32_t width, int32_t height, int32_t mcus,
                void* pixels, jrt_free_fn free_fn, const tile_geometry* tile) {
  // Only window 0xB1 waits; other windows paint at once.
  if (w->appWindow == 0xB1) {
    std::unique_lock<std::mutex> hold(gate().lock);
    gate().reached = true;
    gate().changed.notify_all();
    // Holds the painter, and with it every later paint, until the test opens the gate.
    gate().changed.wait(hold, [] { return gate().open; });
  }
  return receiver_test::rec_paint(w, x, y, width, height, mcus, pixels, free_fn, tile);
}

TEST_F(Session, PacketsOfAnEndedSessionAreNeverPaintedIntoItsFreedWindows) {
  // static so the backend table stays valid while it is installed; TearDown uninstalls it.
  static window_backend gated = receiver_test::kRecordingBackend;
  gated.PaintPix = gated_paint;
  receiver_set_window_backend(&gated);
  const auto px = receiver_test::stripe_pixels(8, 2, 3);
  auto a = std::make_unique<session_run>();
  auto b = std::make_unique<session_run>();
  // b's first frame stops the painter at the gate.
  b->send(bytes_of(script().open().msg(raw_stripe(0xB1, 1, 8, 2), px).msg(frame_end_of(0xB1, 1, 1))),
          false);
  {
    std::unique_lock<std::mutex> hold(gate().lock);
    ASSERT_TRUE(gate().changed.wait_for(hold, std::chrono::seconds(5), [] { return gate().reached; }));
  }
  // Session a sends a frame while the painter is stuck on b's, and disconnects.
  a->send(bytes_of(script().open().msg(raw_stripe(0xA1, 1, 8, 2), px).msg(frame_end_of(0xA1, 1, 1))),
          true);
  ASSERT_TRUE(a->ends());
  a.reset();  // its window table is gone
  {
    std::lock_guard<std::mutex> hold(gate().lock);
    gate().open = true;
  }
  gate().changed.notify_all();
  // A second frame of b: once it is swapped, everything queued before it was handled.
  send_all(b->pair.fd[1],
           bytes_of(script().msg(raw_stripe(0xB1, 2, 8, 2), px).msg(frame_end_of(0xB1, 2, 1))));
  // Both of b's frames were swapped; a's frame never was.
  ASSERT_TRUE(log().wait_for([] { return log().swaps.size() == 2; }));
  ::shutdown(b->pair.fd[1], SHUT_WR);
  ASSERT_TRUE(b->ends());
  // Events give window ids in decimal, so 0xA1 is searched for as "161".
  for (const std::string& e : log().snapshot()) {
    EXPECT_EQ(e.find(std::to_string(0xA1)), std::string::npos) << e;
  }
}

TEST_F(Session, PluginImagesAndPatchesAreReleasedWhenTheSessionEnds) {
  // Paints into the plug-in's images, whose patches are counted in live_patches.
  receiver_set_window_backend(&plugin_window_backend);
  // A baseline, since the count is process-wide.
  const int64_t before = plugin().live_patches.load();
  const auto px = receiver_test::stripe_pixels(8, 2, 4);
  zyk::test::log_capture quiet;
  {
    session_run run;
    script s;
    s.open()
        .msg(raw_stripe(0xC1, 1, 8, 2), px)
        .msg(frame_end_of(0xC1, 1, 1))  // a pending image (the window is not registered)
        .msg(raw_stripe(0xC1, 2, 8, 2), px)
        .msg(raw_stripe(0xC1, 2, 8, 2), px)  // two patches of a frame that never ends
        .msg(header(JRT_ACK, 0xC1, 2), std::vector<uint8_t>(JRT_ACK_PAYLOAD_SIZE, 0));
    run.send(s.bytes, false);
    ASSERT_TRUE(run.received(128 + 4 + 1500)) << "the painter answered, so it painted all before";
    // One patch in the pending image and two in the frame that never ends.
    EXPECT_EQ(plugin().live_patches.load(), before + 3);
    ::shutdown(run.pair.fd[1], SHUT_WR);
    ASSERT_TRUE(run.ends());
    EXPECT_EQ(plugin().live_patches.load(), before) << "patches kept after the session ended";
    // Nothing painted is left counted as unswapped.
    EXPECT_EQ(run.rx->windows->unswapped_bytes.load(), 0);
  }
}

// Over TCP the data socket gets keepalive probes and a user timeout, so a sender that vanishes
// without a word fails the session's reads.
TEST_F(Session, DataSocketNoticesAVanishedPeer) {
  namespace net = zyk::platform::net;
  // Port 0 binds an ephemeral port, read back below.
  const int listener = net::tcp_socket();
  ASSERT_GE(listener, 0);
  ASSERT_EQ(net::bind_port(listener, 0), 0);
  ASSERT_EQ(net::listen_on(listener, 1), 0);
  sockaddr_in at{};
  ASSERT_TRUE(net::local_address(listener, &at));
  const int peer = net::tcp_socket();
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(net::connect_to(peer, loopback, ntohs(at.sin_port)), 0);
  const int fd = net::accept_socket(listener);
  ASSERT_GE(fd, 0);
  Jrt_receiver rx("localhost");
  // The session runs on the accepted TCP socket.
  std::thread session([&] { rx.bridge_receiver(fd); });
  send_all(peer, bytes_of(script().open()));
  uint8_t reply[128 + 4];
  // 132 bytes, the info and the echo, so by then the set-up has finished.
  EXPECT_TRUE(net::recv_exact_until(peer, reply, sizeof reply, net::deadline_after_ms(5000)));
  // The options are read on the receiver's socket.
  EXPECT_EQ(net::get_int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_GT(net::get_int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
  // The session thread ends once its read sees the peer gone.
  net::shutdown_socket(peer);
  session.join();
  net::close_socket(peer);
  net::close_socket(fd);
  net::close_socket(listener);
}

// Over TCP the line names the sender by its address, the peer a user can act on.
TEST_F(Session, TheEndingLineNamesTheSendersAddress) {
  namespace net = zyk::platform::net;
  const int listener = net::tcp_socket();
  const in_addr lo{htonl(INADDR_LOOPBACK)};
  // Bound on the loopback address only.
  ASSERT_EQ(net::bind_port(listener, 0, &lo), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  sockaddr_in bound{};
  ASSERT_TRUE(net::local_address(listener, &bound));
  const int peer = net::tcp_socket();
  ASSERT_EQ(net::connect_to(peer, lo, ntohs(bound.sin_port)), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  sockaddr_in from{};
  // The peer's own address is what the receiver sees as the sender's.
  ASSERT_TRUE(net::local_address(peer, &from));

  zyk::test::log_capture capture;
  Jrt_receiver rx("coordinator-host");
  std::thread session([&] { rx.bridge_receiver(accepted); });
  // many_windows(1600) ends with window 2600, hex a28, the 1601st, which ends the session.
  std::thread writer([&] { send_all(peer, many_windows(1600)); });
  // The session ends on its own; the shutdown after it frees a writer still blocked in send.
  session.join();
  ::shutdown(peer, SHUT_RDWR);
  writer.join();
  for (int fd : {listener, peer, accepted}) ::close(fd);
  const std::string said = capture.text();
  EXPECT_NE(said.find("HBQ: receiver ends the session with the sender at 127.0.0.1:" +
                      std::to_string(ntohs(from.sin_port)) + ": window a28 would be"),
            std::string::npos)
      << said;
}

}  // namespace
