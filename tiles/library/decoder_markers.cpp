// Marker loop and segment parsers of the decoder: the tile frame segment (FF DE) of the tile
// stream and the T.81 segments an ordinary baseline JPEG carries.
#include <cstring>
#include <new>

#include "tiles/library/decoder.h"
#include "tiles/primitives/jpeg_tables.h"
#include "tiles/primitives/quant.h"

namespace zyk::tiles {

// Reads one byte and advances. At the end of input it returns END_OF_DATA and leaves both *v and
// m_pos untouched, so callers that ignore the status keep the value they initialised.
JpegStatus CJPEGDecoder::ReadByte(int32_t* v) {
  if (m_pos >= m_len) return JPEG_STATUS_END_OF_DATA;
  *v = m_src[m_pos++];
  return JPEG_STATUS_OK;
}

// Reads a big-endian word only if two bytes remain. For example, bytes 01 02 give 258. With a
// single byte left it returns END_OF_DATA without consuming that byte.
JpegStatus CJPEGDecoder::ReadWord(int32_t* v) {
  if (m_pos + 1 >= m_len) return JPEG_STATUS_END_OF_DATA;
  *v = (m_src[m_pos] << 8) | m_src[m_pos + 1];
  m_pos += 2;
  return JPEG_STATUS_OK;
}

// Pass 0 reads the header segments up to the first SOS, then rewinds so the next call meets that
// SOS again. Pass 1 parses from there and decodes. m_marker == 0 means no marker is pending, so a
// search is needed. A nonzero value left by an earlier step (the entropy decoder gets its address)
// is dispatched directly. Every handler clears m_marker on success.
JpegStatus CJPEGDecoder::ParseMarkers(int pass) {
  m_marker = 0;
  for (;;) {
    if (m_marker == 0) {
      if (m_pos >= m_len) {
        // Input that ends between segments therefore finishes the loop with OK instead of
        // END_OF_DATA.
        m_marker = 0xD9;  // the end of the input counts as EOI
      } else {
        const JpegStatus st = FindNextMarker(&m_marker);
        if (st != JPEG_STATUS_OK) return st;
      }
    }
    JpegStatus st = JPEG_STATUS_OK;
    const int32_t code = m_marker;
    switch (code) {
      // SOF1 (extended sequential) is read and decoded exactly like SOF0.
      case 0xC0:
      case 0xC1:
        st = ParseFrame(JPEG_MODE_BASELINE);
        break;
      case 0xC2:
        st = ParseFrame(JPEG_MODE_PROGRESSIVE);
        break;
      case 0xC3:
        st = ParseFrame(JPEG_MODE_LOSSLESS);
        break;
      case 0xC4:
        st = ParseHuffmanTables();
        break;
      // These are the differential and arithmetic-coded SOF markers, and they stop the whole
      // parse. C8 and CC are not listed, so they fall to the default case and are skipped by
      // length.
      case 0xC5: case 0xC6: case 0xC7: case 0xC9: case 0xCA: case 0xCB:
      case 0xCD: case 0xCE: case 0xCF:
        return JPEG_STATUS_UNSUPPORTED;
      case 0xD0: case 0xD1: case 0xD2: case 0xD3: case 0xD4: case 0xD5: case 0xD6: case 0xD7:
        st = SkipRestartMarker();
        break;
      // SOI has no length word, so there is nothing to consume.
      case 0xD8:
        m_marker = 0;
        break;
      case 0xD9:
        m_marker = 0;
        return JPEG_STATUS_OK;
      case 0xDA: {
        st = ParseScanHeader();
        if (st != JPEG_STATUS_OK) return st;
        if (pass == 0) {
          // m_ls counts the length word plus the body, and 2 more bytes reach the FF. For example,
          // with ls = 12, m_pos moves back 14 bytes onto FF DA.
          m_pos -= m_ls + 2;  // back to the SOS marker: the decode pass meets it again
          m_header_complete = true;
          return JPEG_STATUS_OK;
        }
        // On any other pass the scan header is read but its data is not. The next FindNextMarker
        // walks over the entropy-coded bytes, passing stuffed FF 00 pairs.
        if (pass != 1) break;
        // One interleaved scan holds the whole image in the modes we decode; decoding a
        // further scan would only repeat the work, so it ends the pass (bounded time).
        if (m_scans_decoded++ > 0) return JPEG_STATUS_OK;
        // Progressive and lossless headers are read, their scans are not decoded.
        if (m_mode != JPEG_MODE_BASELINE) return JPEG_STATUS_UNSUPPORTED;
        // PrepareBuffers must run first, because DecodeTileScan writes into the buffers and calls
        // the kernels it sets up.
        st = PrepareBuffers();
        if (st != JPEG_STATUS_OK) return st;
        st = DecodeTileScan();
        break;
      }
      case 0xDB:
        st = ParseQuantTables();
        break;
      case 0xDD:
        st = ParseRestartInterval();
        break;
      case 0xDE:
        st = ParseTileFrame();
        break;
      case 0xE0:
        st = ParseApp0();
        break;
      case 0xEE:
        st = ParseApp14();
        break;
      case 0xFE:
        st = ParseComment();
        break;
      // APPn segments other than APP0 and APP14, DNL and any unknown marker are passed over by
      // their length word.
      default:
        st = SkipSegment();
        break;
    }
    if (st != JPEG_STATUS_OK) return st;
  }
}

// Fill bytes (repeated FF) collapse into one. FF 00 is skipped and the search goes on. For
// example, 12 FF FF D9 returns D9 with m_pos just past it. The code byte is not checked against
// known markers.
JpegStatus CJPEGDecoder::FindNextMarker(int32_t* code) {
  for (;;) {
    if (m_pos >= m_len) return JPEG_STATUS_END_OF_DATA;
    int32_t b = m_src[m_pos++];
    if (b != 0xFF) continue;
    do {
      if (m_pos >= m_len) return JPEG_STATUS_END_OF_DATA;
      b = m_src[m_pos++];
    } while (b == 0xFF);
    if (b != 0) {
      *code = b;
      return JPEG_STATUS_OK;
    }
    // FF 00: a stuffed data byte, not a marker.
  }
}

// A segment with a length word whose contents we do not read. A length below 2 would move the
// read position backwards (and loop for ever), one past the input end reads nothing useful.
JpegStatus CJPEGDecoder::SkipSegment() {
  if (!HasWord()) return JPEG_STATUS_END_OF_DATA;
  int32_t l = 0;
  ReadWord(&l);
  if (l < 2) return JPEG_STATUS_BAD_LENGTH;
  // Comparing against the bytes left, rather than computing m_pos + l, keeps the check free of
  // overflow. For example, l = 10 with 5 bytes left gives END_OF_DATA.
  if (l - 2 > m_len - m_pos) return JPEG_STATUS_END_OF_DATA;
  m_pos += l - 2;
  m_marker = 0;
  return JPEG_STATUS_OK;
}

// The caller has already checked that 3 * nf bytes remain, which is why the ReadByte results go
// unchecked. Each slot gets a new record, so scan-table selectors from an earlier frame do not
// carry over. record_index is set only for progressive frames.
JpegStatus CJPEGDecoder::ParseFrameComponents(int32_t nf, bool record_index) {
  for (int32_t i = 0; i < nf; ++i) {
    delete m_comp[i];
    m_comp[i] = new (std::nothrow) CJPEGColorComponent();
    if (!m_comp[i]) return JPEG_STATUS_NO_MEMORY;
    int32_t id = 0, hv = 0, tq = 0;
    ReadByte(&id);
    ReadByte(&hv);
    ReadByte(&tq);
    m_comp[i]->id = id;
    // The high nibble is the horizontal factor and the low nibble the vertical one. For example,
    // 0x21 gives h = 2, v = 1.
    m_comp[i]->h = hv >> 4;
    m_comp[i]->v = hv & 15;
    m_comp[i]->tq = tq;
    if (record_index) m_comp[i]->index = i;
    if (m_comp[i]->h == 0 || m_comp[i]->v == 0) return JPEG_STATUS_BAD_FRAME;
    // Four tables of each kind exist; a selector beyond them addresses nothing.
    if (tq >= kMaxTables) return JPEG_STATUS_BAD_FRAME;
  }
  // Records of a previous frame with more components would be named by no slot of this one.
  for (int32_t i = nf; i < kMaxComponents; ++i) {
    delete m_comp[i];
    m_comp[i] = nullptr;
  }
  m_nf = nf;
  // m_nf must be set before this call, because ClassifySampling reads m_comp[0..m_nf-1].
  const JpegStatus st = ClassifySampling();
  if (st != JPEG_STATUS_OK) return st;
  for (int32_t i = 0; i < nf; ++i) {
    // Only components 1 and 2 are treated as chroma, so Y and a fourth (K) component stay at full
    // resolution. 4:2:2 gives chroma factors 2×1 and 4:2:0 gives 2×2. JPEG_SAMPLING_OTHER also
    // gets h_factor 2, but PrepareBuffers refuses that class before any decoding.
    const bool chroma = i == 1 || i == 2;
    m_comp[i]->h_factor = chroma && m_sampling != JPEG_SAMPLING_444 ? 2 : 1;
    m_comp[i]->v_factor = chroma && m_sampling == JPEG_SAMPLING_420 ? 2 : 1;
  }
  return JPEG_STATUS_OK;
}

// The tile frame has no length word. It holds a quality word, height, width, a component count and
// 3 bytes per component. No tables are sent: quantisation comes from the standard tables scaled by
// quality, and Huffman from the standard tables.
JpegStatus CJPEGDecoder::ParseTileFrame() {
  if (!HasWord()) return JPEG_STATUS_END_OF_DATA;
  int32_t quality = 0, height = 0, width = 0, nf = 0;
  ReadWord(&quality);
  m_quality = prim::ClampQuality(quality);  // each tile carries its quality, always 1..100
  m_mode = JPEG_MODE_BASELINE;
  ReadWord(&height);
  ReadWord(&width);
  if (ReadByte(&nf) != JPEG_STATUS_OK) return JPEG_STATUS_END_OF_DATA;
  if (nf > kMaxComponents) return JPEG_STATUS_BAD_FRAME;
  m_frame_height = height;
  m_frame_width = width;
  m_frame_precision = 8;
  if (m_pos + 3 * nf > m_len) return JPEG_STATUS_END_OF_DATA;
  JpegStatus st = ParseFrameComponents(nf, false);
  if (st != JPEG_STATUS_OK) return st;

  // Only slots 0 and 1 of each class are allocated, and only once. Later tiles reuse the storage.
  for (auto* tables : {m_dc, m_ac}) {
    for (int t = 0; t < 2; ++t) {
      if (tables[t].empty() && tables[t].Create() != JPEG_STATUS_OK)
        return JPEG_STATUS_NO_MEMORY;
    }
  }
  for (int t = 0; t < 2; ++t) {
    // m_std_quality[t] records the quality m_qt[t] was built at. Zero means the slot holds a DQT
    // table or a build that failed, which is why it is cleared before InitScaled. For example, two
    // tiles at quality 75 build once, but a DQT between them forces a rebuild.
    if (m_std_quality[t] == m_quality) continue;  // the slot holds this table already
    m_std_quality[t] = 0;
    st = m_qt[t].InitScaled(t, m_quality, prim::kStdQuantBySelector[t]->data());
    if (st != JPEG_STATUS_OK) return st;
    m_std_quality[t] = m_quality;
  }
  for (int t = 0; t < 2; ++t) {
    // The Huffman tables have no cache and are re-initialised on every tile frame. A DHT segment
    // earlier in the stream therefore cannot leave its tables in slots 0 and 1.
    st = m_dc[t].Init(t, 0, prim::kStdDcBySelector[t]->bits, prim::kStdDcBySelector[t]->values);
    if (st != JPEG_STATUS_OK) return st;
    st = m_ac[t].Init(t, 1, prim::kStdAcBySelector[t]->bits, prim::kStdAcBySelector[t]->values);
    if (st != JPEG_STATUS_OK) return st;
  }
  m_marker = 0;
  return JPEG_STATUS_OK;
}

// One DQT may hold several tables. Each is a Pq/Tq byte and 64 entries of 1 byte (Pq = 0) or 2
// bytes. For example, l = 132 leaves 130 bytes, which is exactly two 8-bit tables.
JpegStatus CJPEGDecoder::ParseQuantTables() {
  if (!HasWord()) return JPEG_STATUS_END_OF_DATA;
  int32_t l = 0;
  ReadWord(&l);
  int32_t remaining = l - 2;
  if (remaining < 0) return JPEG_STATUS_BAD_LENGTH;
  while (remaining > 0) {
    int32_t pq_tq = 0;
    if (ReadByte(&pq_tq) != JPEG_STATUS_OK) return JPEG_STATUS_END_OF_DATA;
    const int32_t precision = pq_tq >> 4;
    const int32_t id = pq_tq & 15;
    if (id >= kMaxTables) return JPEG_STATUS_BAD_FRAME;
    const int32_t entry_bytes = precision ? 2 : 1;
    // This bound check is what lets the entry reads below ignore their status.
    if (m_pos + 64 * entry_bytes > m_len) return JPEG_STATUS_END_OF_DATA;
    uint8_t raw[64];
    for (int k = 0; k < 64; ++k) {
      int32_t v = 0;
      if (precision) ReadWord(&v); else ReadByte(&v);
      raw[k] = static_cast<uint8_t>(v);  // low 8 bits, as received (zig-zag)
    }
    // Clearing the cache makes the next tile frame rebuild this slot from the standard table.
    m_std_quality[id] = 0;
    const JpegStatus st = m_qt[id].Init(id, raw);
    if (st != JPEG_STATUS_OK) return st;
    // Each table consumes 65 bytes at 8-bit precision and 129 at 16-bit. If the length word does
    // not match the tables, remaining ends below zero and gives BAD_LENGTH.
    remaining -= 65 + 64 * (precision ? 1 : 0);
  }
  if (remaining < 0) return JPEG_STATUS_BAD_LENGTH;
  m_marker = 0;
  return JPEG_STATUS_OK;
}

// A table needs at least 17 bytes (class/id plus 16 counts), hence the loop condition. The count
// sum is capped at 256 to fit huffval, and at the bytes the length still declares. Leftover bytes,
// for example 4 after the last table, give BAD_LENGTH. The class and id are checked only after
// their bytes are consumed.
JpegStatus CJPEGDecoder::ParseHuffmanTables() {
  if (!HasWord()) return JPEG_STATUS_END_OF_DATA;
  int32_t l = 0;
  ReadWord(&l);
  int32_t remaining = l - 2;
  uint8_t bits[16];
  uint8_t huffval[256];
  while (remaining > 16) {
    std::memset(bits, 0, sizeof bits);
    std::memset(huffval, 0, sizeof huffval);
    int32_t tc_th = 0;
    if (ReadByte(&tc_th) != JPEG_STATUS_OK) return JPEG_STATUS_END_OF_DATA;
    int32_t count = 0;
    for (int i = 0; i < 16; ++i) {
      int32_t b = 0;
      if (ReadByte(&b) != JPEG_STATUS_OK) return JPEG_STATUS_END_OF_DATA;
      bits[i] = static_cast<uint8_t>(b);
      count += b;
    }
    remaining -= 17;
    if (count > 256 || count > remaining) return JPEG_STATUS_BAD_HUFFMAN_TABLE;
    if (m_pos + count > m_len) return JPEG_STATUS_END_OF_DATA;
    std::memcpy(huffval, m_src + m_pos, count);
    m_pos += count;
    remaining -= count;
    const int32_t th = tc_th & 15;
    const int32_t cls = tc_th >> 4;
    if (th >= kMaxTables || cls > 1) return JPEG_STATUS_BAD_HUFFMAN_TABLE;
    CJPEGDecoderHuffmanTable& t = cls == 0 ? m_dc[th] : m_ac[th];
    if (t.empty() && t.Create() != JPEG_STATUS_OK) return JPEG_STATUS_PRIMITIVE_FAILED;
    if (t.Init(th, cls, bits, huffval) != JPEG_STATUS_OK) return JPEG_STATUS_PRIMITIVE_FAILED;
  }
  if (remaining != 0) return JPEG_STATUS_BAD_LENGTH;
  m_marker = 0;
  return JPEG_STATUS_OK;
}

// The length must match the component count exactly. For example, nf = 3 requires l = 17: 2 length
// bytes, 6 fixed bytes and 9 component bytes. The frame dimensions are stored before the
// components are parsed, but m_mode changes only once they parse.
JpegStatus CJPEGDecoder::ParseFrame(JpegMode mode) {
  if (!HasWord()) return JPEG_STATUS_END_OF_DATA;
  int32_t l = 0, precision = 0, height = 0, width = 0, nf = 0;
  ReadWord(&l);
  ReadByte(&precision);
  if (mode == JPEG_MODE_LOSSLESS) {
    // Lossless frames accept 2..16 bits per sample. Every other mode takes only 8, so 12-bit
    // frames are UNSUPPORTED.
    if (precision < 2 || precision > 16) return JPEG_STATUS_BAD_FRAME;
  } else if (precision != 8) {
    return JPEG_STATUS_UNSUPPORTED;
  }
  ReadWord(&height);
  ReadWord(&width);
  if (ReadByte(&nf) != JPEG_STATUS_OK) return JPEG_STATUS_END_OF_DATA;
  if (nf > kMaxComponents) return JPEG_STATUS_BAD_FRAME;
  if (mode == JPEG_MODE_LOSSLESS && nf != 1) return JPEG_STATUS_UNSUPPORTED;
  if (l - 2 != 3 * nf + 6) return JPEG_STATUS_BAD_LENGTH;
  if (m_pos + 3 * nf > m_len) return JPEG_STATUS_END_OF_DATA;
  m_frame_precision = precision;
  m_frame_height = height;
  m_frame_width = width;
  const JpegStatus st = ParseFrameComponents(nf, mode == JPEG_MODE_PROGRESSIVE);
  if (st != JPEG_STATUS_OK) return st;
  m_mode = mode;
  m_marker = 0;
  return JPEG_STATUS_OK;
}

JpegStatus CJPEGDecoder::ParseRestartInterval() {
  if (!HasWord()) return JPEG_STATUS_END_OF_DATA;
  int32_t l = 0, ri = 0;
  ReadWord(&l);
  // DRI always has length 4. An interval of 0 turns restarts off, because DecodeMcuRow checks
  // m_restart_interval != 0.
  if (l - 2 != 2) return JPEG_STATUS_BAD_LENGTH;
  if (ReadWord(&ri) != JPEG_STATUS_OK) return JPEG_STATUS_END_OF_DATA;
  m_restart_interval = ri;
  m_mcus_to_restart = ri;
  m_marker = 0;
  return JPEG_STATUS_OK;
}

// Outside progressive mode, one scan must list every frame component. For example, ns = 3 requires
// ls = 12: 2 length bytes, 1 count byte, 6 selector bytes and 3 trailing bytes. After the
// selectors, the colour is chosen: the Adobe transform comes first, then JFIF, then the component
// count.
JpegStatus CJPEGDecoder::ParseScanHeader() {
  if (!HasWord()) return JPEG_STATUS_END_OF_DATA;
  int32_t ls = 0, ns = 0;
  ReadWord(&ls);
  m_ls = ls;
  if (ReadByte(&ns) != JPEG_STATUS_OK) return JPEG_STATUS_END_OF_DATA;
  if (ns < 1 || ns > 4) return JPEG_STATUS_BAD_SCAN;
  if (m_mode != JPEG_MODE_PROGRESSIVE && ns < m_nf) return JPEG_STATUS_UNSUPPORTED;
  if (ls - 2 != 2 * ns + 4) return JPEG_STATUS_BAD_LENGTH;
  if (m_pos + 2 * ns + 3 > m_len) return JPEG_STATUS_END_OF_DATA;
  for (int32_t j = 0; j < ns; ++j) {
    int32_t cs = 0, tdta = 0;
    ReadByte(&cs);
    ReadByte(&tdta);
    int32_t found = -1;
    for (int32_t i = 0; i < m_nf; ++i) {
      if (m_comp[i] && m_comp[i]->id == cs) {
        found = i;
        break;
      }
    }
    if (found < 0) return JPEG_STATUS_UNKNOWN_COMPONENT;
    // Four tables of each class exist; a selector beyond them addresses nothing.
    if ((tdta >> 4) >= kMaxTables || (tdta & 15) >= kMaxTables) return JPEG_STATUS_BAD_SCAN;
    // If several components are listed, this ends as the last one named.
    m_last_scan_component = found;
    m_comp[found]->td = tdta >> 4;
    m_comp[found]->ta = tdta & 15;
  }
  int32_t ahal = 0;
  ReadByte(&m_ss);
  ReadByte(&m_se);
  ReadByte(&ahal);
  m_ah = ahal >> 4;
  m_al = ahal & 15;

  JpegColor c = JPEG_COLOR_UNKNOWN;
  if (m_adobe) {
    switch (m_adobe_transform) {
      case 0:
        // With Adobe transform 0, the planes are taken as stored, so 3 components read as RGB
        // rather than YCbCr.
        c = m_nf == 1 ? JPEG_COLOR_GRAY : m_nf == 3 ? JPEG_COLOR_RGB
                                      : m_nf == 4 ? JPEG_COLOR_CMYK : JPEG_COLOR_UNKNOWN;
        break;
      case 1: c = JPEG_COLOR_YCBCR; break;
      case 2: c = JPEG_COLOR_YCCK; break;
      default: c = JPEG_COLOR_UNKNOWN; break;
    }
  } else if (m_jfif) {
    c = m_nf == 1 ? JPEG_COLOR_GRAY : m_nf == 3 ? JPEG_COLOR_YCBCR : JPEG_COLOR_UNKNOWN;
  } else {
    c = m_nf == 1 ? JPEG_COLOR_GRAY : m_nf == 3 ? JPEG_COLOR_YCBCR
                                  : m_nf == 4 ? JPEG_COLOR_YCCK : JPEG_COLOR_UNKNOWN;
  }
  m_frame_colour = c;
  // Each scan starts a new restart count and expects RST0 first.
  m_mcus_to_restart = m_restart_interval;
  m_next_restart = 0;
  m_marker = 0;
  return JPEG_STATUS_OK;
}

// From ParseMarkers, m_marker holds D0..D7, so neither branch runs and the call only steps the
// expected index. For example, 7 becomes 0, since RST0..RST7 cycle. When m_marker is 0xFF, m_pos
// steps back one byte so FindNextMarker reads that FF again.
JpegStatus CJPEGDecoder::SkipRestartMarker() {
  if (m_marker == 0xFF) {
    --m_pos;
    m_marker = 0;
  }
  if (m_marker == 0) {
    int32_t code = 0;
    if (FindNextMarker(&code) != JPEG_STATUS_OK) return JPEG_STATUS_PRIMITIVE_FAILED;
  }
  m_next_restart = (m_next_restart + 1) % 8;
  m_marker = 0;
  return JPEG_STATUS_OK;
}

namespace {
// The && short-circuit keeps memcmp from reading past len. n includes the NUL of "JFIF\0" and
// "JFXX\0".
bool Matches(const uint8_t* src, int32_t pos, int32_t len, const char* id, int32_t n) {
  return pos + n <= len && std::memcmp(src + pos, id, n) == 0;
}
}  // namespace

// The JFIF body after the length word is 14 bytes: the 5-byte id, 2 version bytes, units, two
// density words and two thumbnail sizes. A JFXX id needs 6 bytes. Whatever is left, such as a
// thumbnail, is skipped. m_jfif is never cleared here, so it stays set for later frames.
JpegStatus CJPEGDecoder::ParseApp0() {
  if (!HasWord()) return JPEG_STATUS_END_OF_DATA;
  int32_t l = 0;
  ReadWord(&l);
  int32_t remaining = l - 2;
  if (remaining < 0) return JPEG_STATUS_BAD_LENGTH;
  if (remaining >= 14 && Matches(m_src, m_pos, m_len, "JFIF\0", 5)) {
    m_pos += 5;
    m_jfif = true;
    ReadByte(&m_jfif_major);
    ReadByte(&m_jfif_minor);
    ReadByte(&m_jfif_units);
    ReadWord(&m_jfif_xdensity);
    ReadWord(&m_jfif_ydensity);
    ReadByte(&m_jfif_thumb_w);
    ReadByte(&m_jfif_thumb_h);
    remaining -= 14;
  }
  if (remaining >= 6 && Matches(m_src, m_pos, m_len, "JFXX\0", 5)) {
    m_pos += 5;
    m_jfxx = true;
    ReadByte(&m_jfxx_code);
    remaining -= 6;
  }
  // The field reads above check bounds themselves. This final check stops the skip from running
  // past the input.
  if (remaining > m_len - m_pos) return JPEG_STATUS_END_OF_DATA;
  m_pos += remaining;
  m_marker = 0;
  return JPEG_STATUS_OK;
}

// The Adobe body is the 5-byte id, three words and one transform byte, 12 bytes in all. Only the
// transform affects decoding, through ParseScanHeader.
JpegStatus CJPEGDecoder::ParseApp14() {
  if (!HasWord()) return JPEG_STATUS_END_OF_DATA;
  int32_t l = 0;
  ReadWord(&l);
  int32_t remaining = l - 2;
  if (remaining < 0) return JPEG_STATUS_BAD_LENGTH;
  if (remaining >= 12 && Matches(m_src, m_pos, m_len, "Adobe", 5)) {
    m_pos += 5;
    m_adobe = true;
    ReadWord(&m_adobe_version);
    ReadWord(&m_adobe_flags0);
    ReadWord(&m_adobe_flags1);
    ReadByte(&m_adobe_transform);
    remaining -= 12;
  }
  if (remaining > m_len - m_pos) return JPEG_STATUS_END_OF_DATA;
  m_pos += remaining;
  m_marker = 0;
  return JPEG_STATUS_OK;
}

JpegStatus CJPEGDecoder::ParseComment() {
  if (!HasWord()) return JPEG_STATUS_END_OF_DATA;
  int32_t l = 0;
  ReadWord(&l);
  if (l < 2) return JPEG_STATUS_BAD_LENGTH;
  if (l - 2 > m_len - m_pos) return JPEG_STATUS_END_OF_DATA;
  m_comment = true;
  m_comment_length = l - 2;
  delete[] m_comment_text;
  // The buffer holds the text plus a NUL. For example, l = 7 gives 5 text bytes in a 6-byte
  // buffer. Only the most recent COM segment is kept.
  m_comment_text = new (std::nothrow) char[l - 1];
  if (!m_comment_text) return JPEG_STATUS_NO_MEMORY;
  std::memcpy(m_comment_text, m_src + m_pos, l - 2);
  m_comment_text[l - 2] = 0;
  m_pos += l - 2;
  m_marker = 0;
  return JPEG_STATUS_OK;
}

// One component must be 1×1. With three or four components, Cb and Cr must be 1×1 and K must match
// Y. Y at 1×1, 2×1 or 2×2 then gives 4:4:4, 4:2:2 or 4:2:0, and anything else, such as Y at 1×2,
// gives OTHER. Other counts leave m_sampling as it was, and PrepareBuffers rejects them.
JpegStatus CJPEGDecoder::ClassifySampling() {
  auto is = [&](int i, int h, int v) { return m_comp[i]->h == h && m_comp[i]->v == v; };
  switch (m_nf) {
    case 1:
      if (!is(0, 1, 1)) return JPEG_STATUS_BAD_SAMPLING;
      m_sampling = JPEG_SAMPLING_444;
      return JPEG_STATUS_OK;
    case 3:
    case 4: {
      const bool chroma11 = is(1, 1, 1) && is(2, 1, 1);
      const bool k_like_y =
          m_nf == 3 || (m_comp[3]->h == m_comp[0]->h && m_comp[3]->v == m_comp[0]->v);
      if (chroma11 && k_like_y && is(0, 1, 1)) m_sampling = JPEG_SAMPLING_444;
      else if (chroma11 && k_like_y && is(0, 2, 1)) m_sampling = JPEG_SAMPLING_422;
      else if (chroma11 && k_like_y && is(0, 2, 2)) m_sampling = JPEG_SAMPLING_420;
      else m_sampling = JPEG_SAMPLING_OTHER;
      return JPEG_STATUS_OK;
    }
    default:
      return JPEG_STATUS_OK;
  }
}

}  // namespace zyk::tiles
