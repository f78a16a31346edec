/*
 * Checks each wire record against byte layouts written out by hand. Each record is encoded and
 * compared with golden bytes, decoded back, decoded from a longer buffer, and refused for every
 * truncated prefix. Reserved bytes set to 0xFF are shown to have no effect on decoding. The second
 * half drives jrt_check through valid and faulty values for each record type, including how the
 * tile header depends on the datagram length. Golden builds the expected bytes from offsets and
 * widths, so the expected layout never comes from the encoder under test.
 */
#include "jrt/libjrt/wire.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Expected bytes built from the record tables (offsets and widths), not from the encoder.
struct Golden {
  // Starts all zero, so every byte not set explicitly is expected to encode as zero.
  explicit Golden(size_t n) : bytes(n, 0) {}
  // Writes v little-endian over width bytes at offset at; for example le(4, 0x1122, 2) sets byte 4
  // to 0x22 and byte 5 to 0x11. at() throws on an offset past the record, and returning *this lets
  // calls chain.
  Golden& le(size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes.at(at + i) = uint8_t(v >> (8 * i));
    return *this;
  }
  Golden& u8(size_t at, uint8_t v) { return le(at, v, 1); }
  Golden& u16(size_t at, uint16_t v) { return le(at, v, 2); }
  Golden& u32(size_t at, uint32_t v) { return le(at, v, 4); }
  std::vector<uint8_t> bytes;
};

template <class Rec>
std::vector<uint8_t> encode(const Rec& r) {
  // The encoded bytes are copied into a vector so gtest can compare and print them.
  auto b = jrt_encoded(r);
  return {b.begin(), b.end()};
}

// Golden bytes, a round trip through decode, reserved bytes ignored on input, and every
// truncated prefix refused without touching the record.
template <class Rec>
void check_record(const Rec& r, const Golden& g) {
  // The golden table must match the record's declared wire size before any byte is compared.
  ASSERT_EQ(g.bytes.size(), Rec::wire_size);
  EXPECT_EQ(encode(r), g.bytes);

  // Decoding into a default record and re-encoding it compares all fields at once through the
  // golden bytes, with no field-by-field equality needed.
  Rec back{};
  ASSERT_TRUE(jrt_decode(g.bytes, back));
  EXPECT_EQ(encode(back), g.bytes);

  // A longer buffer decodes its first record.
  std::vector<uint8_t> longer = g.bytes;
  // One extra byte after the record must be ignored, because decode reads only wire_size bytes.
  longer.push_back(0xAA);
  Rec from_longer{};
  ASSERT_TRUE(jrt_decode(longer, from_longer));
  EXPECT_EQ(encode(from_longer), g.bytes);

  // Every length from 0 to wire_size - 1 must fail, and the record passed in must keep every field
  // it had, which is checked by re-encoding it against the golden bytes.
  for (size_t n = 0; n < Rec::wire_size; ++n) {
    Rec untouched = r;
    EXPECT_FALSE(jrt_decode(std::span<const uint8_t>(g.bytes.data(), n), untouched)) << n;
    EXPECT_EQ(encode(untouched), g.bytes) << "prefix " << n << " changed the record";
  }
}

// Reserved input bytes set to 0xFF must not change what is decoded.
template <class Rec>
void check_reserved_ignored(const Golden& g, const std::vector<std::pair<size_t, size_t>>& reserved) {
  // Each pair is the offset and length of a reserved range. The noisy buffer must decode to a
  // record whose encoding is the clean golden bytes, which also shows that the encoder writes
  // zeros there.
  std::vector<uint8_t> noisy = g.bytes;
  for (auto [at, n] : reserved)
    for (size_t i = 0; i < n; ++i) noisy.at(at + i) = 0xFF;
  Rec r{};
  ASSERT_TRUE(jrt_decode(noisy, r));
  EXPECT_EQ(encode(r), g.bytes);
}

TEST(WireRecords, CfgHdr) {
  jrt_cfg_hdr r;
  std::memcpy(r.displayString, ":0.0", 5);
  r.use_vnc = 1;
  r.udp_port = 7401;
  r.probe_word_a = 0xA1B2C3D4;
  r.probe_word_b = 0x01020304;
  Golden g(192);
  // Words this test does not set (at 0x08, 0x10, 0x64 and 0x70) come from the record's defaults;
  // the display string is copied in from 0x14.
  g.u32(0x00, 0x055CBA5E).u32(0x08, 5).u32(0x10, 4).u32(0x64, 1).u32(0x70, 0x0B);
  g.u32(0x78, 7401).u32(0x80, 0xA1B2C3D4).u32(0x84, 0x01020304);
  std::memcpy(&g.bytes[0x14], ":0.0", 4);
  check_record(r, g);
  check_reserved_ignored<jrt_cfg_hdr>(g, {{0x74, 4}, {0x7C, 4}, {0x88, 56}});
  EXPECT_EQ(g.bytes[0], 0x5E) << "little-endian magic";

  // The word of a sender that serves all the receivers it can, at the first reserved word.
  r.reserved0 = JRT_CFG_SENDER_FULL;
  // 0x4C4C5546 written little-endian gives the bytes F, U, L, L, which are checked as text just
  // below.
  g.u32(0x6C, 0x4C4C5546);
  check_record(r, g);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&g.bytes[0x6C]), 4), "FULL");
}

TEST(WireRecords, RemoteseatInfo) {
  RemoteseatInfo r;
  Golden g(128);
  // A default record must encode to exactly these words; the second magic at 0x04 is the value
  // that jrt_check refuses as bad_magic in a cfg header.
  g.u32(0x00, 0x055CBA5E).u32(0x04, 0x055CBA5F).u32(0x10, 2).u32(0x14, 1).u32(0x18, 1);
  g.u32(0x30, 0x0F).u32(0x38, 128);
  check_record(r, g);
  check_reserved_ignored<RemoteseatInfo>(g, {{0x08, 8}, {0x1C, 20}, {0x34, 4}, {0x3C, 68}});
}

TEST(WireRecords, TcpHandshake) {
  tcp_handshake r;
  r.word = 0x11223344;
  check_record(r, Golden(4).u32(0, 0x11223344));
}

TEST(WireRecords, MsgHdrFieldOrderAndSign) {
  jrt_msg_hdr r;
  r.window = 0x0400001;
  r.type = JRT_PIXELS_COMPRESSED;
  r.length = 1000;
  r.x = 10;
  r.y = 20;
  r.w = 640;
  r.h = 16;
  r.frame = 7;
  r.count = JRT_PIXELS_COUNT_MAIN;
  r.seq = 99;
  r.sender_id = 0;
  r.codec_param = 1;
  Golden g(48);
  // Twelve 32-bit words in declaration order; JRT_PIXELS_COUNT_MAIN encodes as 0xFFFFFFFE, which
  // is -2 in two's complement, so the count keeps its sign on the wire.
  const uint32_t words[12] = {0x0400001, 2, 1000, 10, 20, 640, 16, 7, 0xFFFFFFFE, 99, 0, 1};
  for (int i = 0; i < 12; ++i) g.u32(4 * i, words[i]);
  check_record(r, g);
}

TEST(WireRecords, AckMsg) {
  ack_msg r;
  r.mcus_remaining = 3;
  r.percent = 97;
  r.socket = 12;
  r.frame = 41;
  r.seq = 65535;
  Golden g(1500);
  // The word at offset 4 comes from the defaults and is 1480, the length of the reserved range
  // from byte 20 to the end of the 1500-byte record; seq uses a full 32-bit word.
  g.u8(0, 0x0B).u8(2, 3).u8(3, 97).u32(4, 1480).u32(8, 12).u32(12, 41).u32(16, 65535);
  check_record(r, g);
  check_reserved_ignored<ack_msg>(g, {{1, 1}, {20, 1480}});
}

TEST(WireRecords, UdpProbe) {
  jrt_udp_probe r;
  r.probe_word_a = 0xDEADBEEF;
  r.probe_word_b = 0x00C0FFEE;
  Golden g(40);
  // A default probe holds 0xE0 at byte 0 and a 16-bit 40 at offset 4, which equals the record's
  // total size.
  g.u8(0, 0xE0).u16(4, 40).u32(32, 0xDEADBEEF).u32(36, 0x00C0FFEE);
  check_record(r, g);
  check_reserved_ignored<jrt_udp_probe>(g, {{1, 3}, {6, 26}});
}

TEST(WireRecords, TileHdr) {
  jrt_tile_hdr r;
  r.mcu_size = JRT_MCU_SIZE_420;
  r.flags = JRT_TILE_SHOW_PARTIAL;
  r.len = 1290;
  r.mcus = 6;
  r.window = 0x2A00007;
  r.frame = -12;
  r.x = 32;
  r.y = 104;
  r.w = 40;
  r.h = 20;
  r.win_x = 1;
  r.win_y = 2;
  r.win_w = 1920;
  r.win_h = 1080;
  Golden g(32);
  // JRT_MCU_SIZE_420 encodes as 0x22 and the flag as 1 at byte 3, and byte 2 holds 32 from the
  // defaults. len and mcus take 16 bits each, and the frame of -12 is stored as its 32-bit two's
  // complement.
  g.u8(0, 0xE7).u8(1, 0x22).u8(2, 32).u8(3, 1).u16(4, 1290).u16(6, 6).u32(8, 0x2A00007);
  g.u32(12, uint32_t(-12)).u16(16, 32).u16(18, 104).u16(20, 40).u16(22, 20);
  g.u16(24, 1).u16(26, 2).u16(28, 1920).u16(30, 1080);
  check_record(r, g);
}

// ---- Checks ------------------------------------------------------------------------------------

TEST(WireChecks, CfgHdrAndReply) {
  jrt_cfg_hdr c;
  // Each edit adds a fault while the earlier one stays in place; bad_magic being reported while
  // bpp is still wrong shows that the magic is checked first.
  EXPECT_EQ(jrt_check(c), jrt_wire_error::ok);
  c.bpp = 3;
  EXPECT_EQ(jrt_check(c), jrt_wire_error::bad_bpp);
  c.magic = 0x055CBA5F;
  EXPECT_EQ(jrt_check(c), jrt_wire_error::bad_magic);

  RemoteseatInfo info;
  EXPECT_EQ(jrt_check(info), jrt_wire_error::ok);
  info.rsbase = JRT_MAGIC;
  EXPECT_EQ(jrt_check(info), jrt_wire_error::bad_magic);
}

struct MsgCase {
  const char* name;
  int32_t type, length, w, h, codec_param;
  jrt_wire_error want;
};
std::ostream& operator<<(std::ostream& os, const MsgCase& c) { return os << c.name; }

class MsgHdrCheck : public testing::TestWithParam<MsgCase> {};

TEST_P(MsgHdrCheck, Verdict) {
  const MsgCase& c = GetParam();
  // Only the fields named in the case are set; everything else keeps its default.
  jrt_msg_hdr h;
  h.type = c.type;
  h.length = c.length;
  h.w = c.w;
  h.h = c.h;
  h.codec_param = c.codec_param;
  EXPECT_EQ(jrt_check(h), c.want) << jrt_wire_error_text(jrt_check(h));
}

constexpr int32_t kMiB = 1024 * 1024;
// Length above 64 MiB is bad_length for any type, and a negative length counts as no payload.
// Stripe sides must lie between 1 and 16384. Raw pixels with any payload need four bytes per
// pixel, so a 3 by 5 stripe needs 60 bytes and 59 is short_payload. Types the check does not know
// pass unchecked.
INSTANTIATE_TEST_SUITE_P(
    Cases, MsgHdrCheck,
    testing::Values(
        MsgCase{"compressed stripe", JRT_PIXELS_COMPRESSED, 5000, 1920, 16, 1, jrt_wire_error::ok},
        MsgCase{"payload at limit", JRT_PIXELS_COMPRESSED, 64 * kMiB, 16, 16, 1, jrt_wire_error::ok},
        MsgCase{"payload above limit", JRT_WINDOW_INFO, 64 * kMiB + 1, 0, 0, 0,
                jrt_wire_error::bad_length},
        MsgCase{"negative length is no payload", JRT_FRAME_END, -5, 0, 0, 0, jrt_wire_error::ok},
        MsgCase{"zero width stripe", JRT_TU_PIXELS, 10, 0, 16, 1, jrt_wire_error::bad_size},
        MsgCase{"too tall stripe", JRT_UPDATE_PIXELS, 10, 16, 16385, 1, jrt_wire_error::bad_size},
        MsgCase{"negative height", JRT_PIXELS, 10, 16, -1, 1, jrt_wire_error::bad_size},
        MsgCase{"raw pixels covered", JRT_PIXELS, 4 * 3 * 5, 3, 5, 0, jrt_wire_error::ok},
        MsgCase{"raw pixels short", JRT_PIXELS, 4 * 3 * 5 - 1, 3, 5, 0,
                jrt_wire_error::short_payload},
        MsgCase{"raw pixel message without payload", JRT_PIXELS, 0, 3, 5, 0, jrt_wire_error::ok},
        MsgCase{"raw product beyond 32 bits", JRT_PIXELS, 64 * kMiB, 16384, 16384, 0,
                jrt_wire_error::short_payload},
        MsgCase{"tile stream over tcp", JRT_TILES, 700, 40, 20, 1, jrt_wire_error::ok},
        MsgCase{"geometry of a hidden window", JRT_WINDOW_GEOMETRY, 0, 0, 0, 0, jrt_wire_error::ok},
        MsgCase{"geometry too wide", JRT_WINDOW_SIZE, 0, 20000, 10, 0, jrt_wire_error::bad_size},
        MsgCase{"unknown type left to the loop", 12, 0, -1, -1, 0, jrt_wire_error::ok}),
    [](const auto& info) {
      // gtest parameter names may hold only letters, digits and underscores, so every other
      // character becomes an underscore.
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(WireChecks, ProbeAndAck) {
  jrt_udp_probe p;
  EXPECT_EQ(jrt_check(p), jrt_wire_error::ok);
  // 41 differs from the probe's 40-byte size. Once the type is also wrong, bad_type is reported
  // instead, so the type is checked first.
  p.len = 41;
  EXPECT_EQ(jrt_check(p), jrt_wire_error::bad_length);
  p.type = JRT_EXPRESS_TYPE;
  EXPECT_EQ(jrt_check(p), jrt_wire_error::bad_type);

  ack_msg a;
  EXPECT_EQ(jrt_check(a), jrt_wire_error::ok);
  // An ack whose type byte is zero is refused as bad_type.
  a.type = 0;
  EXPECT_EQ(jrt_check(a), jrt_wire_error::bad_type);
}

// Every fault of an express packet's header, one at a time; the receiver's UDP reader refuses
// by exactly these.
TEST(WireChecks, TileHdr) {
  // A minimal valid header holds one 4:4:4 MCU, an 8 by 8 tile in a 100 by 50 window, and a len of
  // 600. The datagram that matches it is len + 2, which is 602.
  auto good = [] {
    jrt_tile_hdr t;
    t.mcu_size = JRT_MCU_SIZE_444;
    t.len = 600;
    t.mcus = 1;
    t.w = t.h = 8;
    t.win_w = 100;
    t.win_h = 50;
    return t;
  };
  EXPECT_EQ(jrt_check(good(), 602), jrt_wire_error::ok);
  // Any datagram size other than len + 2 is bad_length, including sizes one byte over or under.
  for (size_t len : {601u, 603u, 0u, 1500u})
    EXPECT_EQ(jrt_check(good(), len), jrt_wire_error::bad_length) << len;

  struct fault {
    const char* name;
    void (*edit)(jrt_tile_hdr&);
    size_t datagram;  // 0: the header's own len + 2
    jrt_wire_error want;
  };
  // Each fault changes one field of the good header, so only that field can decide the verdict.
  // The table shows, for example, that a len of 20 is reported as bad_hdr_len, while a len of 32
  // is reported as empty_jpeglet.
  const fault faults[] = {
      {"probe type", [](jrt_tile_hdr& t) { t.type = JRT_UDP_PROBE_TYPE; }, 0,
       jrt_wire_error::bad_type},
      {"above a 1500-byte read", [](jrt_tile_hdr& t) { t.len = 1499; }, 0,
       jrt_wire_error::bad_length},
      {"hdr_len 31", [](jrt_tile_hdr& t) { t.hdr_len = 31; }, 0, jrt_wire_error::bad_hdr_len},
      {"shorter than its header", [](jrt_tile_hdr& t) { t.len = 20; }, 0,
       jrt_wire_error::bad_hdr_len},
      {"hdr_len past len", [](jrt_tile_hdr& t) { t.len = 40; t.hdr_len = 41; }, 0,
       jrt_wire_error::bad_hdr_len},
      {"empty jpeglet", [](jrt_tile_hdr& t) { t.len = 32; }, 0, jrt_wire_error::empty_jpeglet},
      {"mcu_size 0x00", [](jrt_tile_hdr& t) { t.mcu_size = 0x00; }, 0,
       jrt_wire_error::zero_mcu_width},
      {"mcu_size 0x01", [](jrt_tile_hdr& t) { t.mcu_size = 0x01; }, 0,
       jrt_wire_error::zero_mcu_width},
      {"mcu_size 0x20", [](jrt_tile_hdr& t) { t.mcu_size = 0x20; }, 0,
       jrt_wire_error::zero_mcu_height},
      {"mcu_size 0x12", [](jrt_tile_hdr& t) { t.mcu_size = 0x12; }, 0,
       jrt_wire_error::bad_mcu_size},
      {"mcu_size 0xFF", [](jrt_tile_hdr& t) { t.mcu_size = 0xFF; }, 0,
       jrt_wire_error::bad_mcu_size},
      {"tile width 0", [](jrt_tile_hdr& t) { t.w = 0; }, 0, jrt_wire_error::bad_size},
      {"tile height 16385", [](jrt_tile_hdr& t) { t.h = 16385; }, 0, jrt_wire_error::bad_size},
      {"window width 0", [](jrt_tile_hdr& t) { t.win_w = 0; }, 0, jrt_wire_error::bad_size},
      {"window height 65535", [](jrt_tile_hdr& t) { t.win_h = 65535; }, 0,
       jrt_wire_error::bad_size},
      {"no MCUs", [](jrt_tile_hdr& t) { t.mcus = 0; }, 0, jrt_wire_error::bad_mcus},
      {"16385 MCUs", [](jrt_tile_hdr& t) { t.mcus = 16385; }, 0, jrt_wire_error::bad_mcus},
      {"frame INT32_MIN", [](jrt_tile_hdr& t) { t.frame = INT32_MIN; }, 0,
       jrt_wire_error::bad_frame},
  };
  for (const fault& f : faults) {
    jrt_tile_hdr t = good();
    f.edit(t);
    // Every entry here has datagram 0, so each check uses the header's own len + 2. The streamed
    // text repeats the check so a failure names the error that was actually returned.
    EXPECT_EQ(jrt_check(t, f.datagram ? f.datagram : size_t(t.len) + 2), f.want)
        << f.name << ": " << jrt_wire_error_text(jrt_check(t, size_t(t.len) + 2));
  }
  // The largest values still in range pass.
  jrt_tile_hdr t = good();
  // The upper limits are inclusive: JRT_MAX_TILE_MCUS, JRT_MAX_DIMENSION for all four sizes, and a
  // frame of -INT32_MAX all pass, while INT32_MIN alone is refused as bad_frame.
  t.mcus = JRT_MAX_TILE_MCUS;
  t.w = t.h = t.win_w = t.win_h = uint16_t(JRT_MAX_DIMENSION);
  t.frame = -INT32_MAX;
  EXPECT_EQ(jrt_check(t, 602), jrt_wire_error::ok);
}

}  // namespace
