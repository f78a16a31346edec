// Quantised coefficients: our Huffman decoding of libjpeg-made baseline JPEGs gives exactly the
// coefficients libjpeg reads from them (odd sizes, all samplings, grey, restart intervals).
#include <gtest/gtest.h>

#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <ostream>
#include <vector>

#include "tiles/library/decoder.h"
#include "tiles/primitives/dec_huffman.h"
#include "tiles/tests/dec_test_util.h"

namespace zyk::tiles {
namespace {

// Image size, libjpeg quality, the first component's sampling factors, the component count (1
// selects greyscale, otherwise 3) and the restart interval in MCUs, 0 for none. operator<< names a
// failing case, such as 203x77 q60 2x2 nf3 ri0.
struct CoefCase {
  int w, h, quality, h0, v0, components, restart;
  friend std::ostream& operator<<(std::ostream& o, const CoefCase& c) {
    return o << c.w << "x" << c.h << " q" << c.quality << " " << c.h0 << "x" << c.v0 << " nf"
             << c.components << " ri" << c.restart;
  }
};

// Encodes interleaved BGR rows into memory with libjpeg. jpeg_set_defaults resets every parameter
// and jpeg_set_colorspace rewrites the component entries, so quality, sampling factors and restart
// interval are all set after both.
std::vector<uint8_t> Compress(const CoefCase& c, const std::vector<uint8_t>& bgr) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  // libjpeg allocates mem itself and sets size when compression finishes; the bytes are copied
  // into a vector before the buffer is freed.
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = c.w;
  cinfo.image_height = c.h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  if (c.components == 1) jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
  jpeg_set_quality(&cinfo, c.quality, TRUE);
  cinfo.comp_info[0].h_samp_factor = c.h0;
  cinfo.comp_info[0].v_samp_factor = c.v0;
  cinfo.restart_interval = static_cast<unsigned>(c.restart);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(&bgr[static_cast<size_t>(cinfo.next_scanline) * c.w * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<uint8_t> out(mem, mem + size);
  jpeg_destroy_compress(&cinfo);
  free(mem);
  return out;
}

class CoefTest : public ::testing::TestWithParam<CoefCase> {};

TEST_P(CoefTest, HuffmanDecodingGivesLibjpegsCoefficients) {
  const CoefCase c = GetParam();
  const std::vector<uint8_t> jpeg = Compress(c, test::SyntheticBgr(c.w, c.h, 21));

  jpeg_decompress_struct dinfo;
  jpeg_error_mgr jerr;
  dinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&dinfo);
  jpeg_mem_src(&dinfo, jpeg.data(), jpeg.size());
  jpeg_read_header(&dinfo, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&dinfo);

  CJPEGDecoder dec;
  dec.AttachSource(jpeg.data(), static_cast<int32_t>(jpeg.size()));
  ASSERT_EQ(JPEG_STATUS_OK, dec.ReadTileHeader(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_EQ(dec.components(), c.components);
  ASSERT_EQ(dec.restart_interval(), c.restart);

  // The coded data starts behind the SOS segment.
  size_t pos = 2;
  while (!(jpeg[pos] == 0xFF && jpeg[pos + 1] == 0xDA)) pos += 2 + (jpeg[pos + 2] << 8 | jpeg[pos + 3]);
  // pos is at the FF of FF DA. The two-byte length after it counts itself and the scan header but
  // not the marker, so the entropy-coded data begins at pos + 2 + length. With three scan
  // components the length is 12, so p = pos + 14.
  int32_t p = static_cast<int32_t>(pos + 2 + (jpeg[pos + 2] << 8 | jpeg[pos + 3]));
  const int32_t len = static_cast<int32_t>(jpeg.size());

  prim::DecHuffmanState st;
  prim::DecHuffmanStateInit(&st);
  int32_t marker = 0;
  int16_t pred[4] = {};
  int mcus = 0, mismatches = 0, blocks = 0;
  for (int my = 0; my < dec.mcus_down(); ++my) {
    for (int mx = 0; mx < dec.mcus_across(); ++mx, ++mcus) {
      // Every restart interval after the first begins with an RSTn marker. When the Huffman
      // decoder has not reported a marker, the test itself searches for the next FF D0..FF D7 and
      // steps past its two bytes. Either way the marker flag, the bit reader state and all DC
      // predictors then start afresh; with ri5 this happens before MCUs 5, 10, 15 and so on.
      if (c.restart && mcus && mcus % c.restart == 0) {
        if (marker == 0) {
          while (p + 1 < len && !(jpeg[p] == 0xFF && jpeg[p + 1] >= 0xD0 && jpeg[p + 1] <= 0xD7)) ++p;
          p += 2;
        }
        marker = 0;
        prim::DecHuffmanStateInit(&st);
        for (auto& v : pred) v = 0;
      }
      for (int ci = 0; ci < c.components; ++ci) {
        const CJPEGColorComponent& comp = *dec.component(ci);
        // Interleaved MCU order is, for each component, comp.v rows of comp.h blocks. Block (kv,
        // l) of MCU (mx, my) is libjpeg's block row my * comp.v + kv, column mx * comp.h + l; with
        // 2x2 luma, MCU (3, 1) block (1, 0) is row 3, column 6.
        for (int kv = 0; kv < comp.v; ++kv) {
          JBLOCKARRAY rows = dinfo.mem->access_virt_barray(
              reinterpret_cast<j_common_ptr>(&dinfo), arrays[ci], my * comp.v + kv, 1, FALSE);
          for (int l = 0; l < comp.h; ++l) {
            int16_t coef[64];
            const int r = prim::DecodeHuffman8x8(jpeg.data(), len, &p, coef, &pred[ci], &marker,
                                                 dec.dc_table(comp.td).spec(),
                                                 dec.ac_table(comp.ta).spec(), &st);
            ASSERT_GE(r, 0) << "block " << blocks;
            const JCOEF* ref = rows[0][mx * comp.h + l];
            // libjpeg keeps its blocks in natural order, so this element-wise comparison needs
            // coef in natural order too. Mismatches are summed rather than asserted, so one run
            // reports them all.
            for (int i = 0; i < 64; ++i) mismatches += coef[i] != ref[i];
            ++blocks;
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0) << "over " << blocks << " blocks";
  jpeg_finish_decompress(&dinfo);
  jpeg_destroy_decompress(&dinfo);
}

// The cases cover a single block, odd sizes that leave partial MCUs, each sampling, qualities 1
// and 100 at the table extremes, a grey image, and restarts every 5 MCUs and every MCU.
INSTANTIATE_TEST_SUITE_P(
    Samplings, CoefTest,
    ::testing::Values(CoefCase{8, 8, 75, 1, 1, 3, 0}, CoefCase{203, 77, 90, 1, 1, 3, 0},
                      CoefCase{203, 77, 10, 2, 1, 3, 0}, CoefCase{203, 77, 60, 2, 2, 3, 0},
                      CoefCase{97, 35, 100, 2, 2, 3, 0}, CoefCase{97, 35, 1, 2, 2, 3, 0},
                      CoefCase{61, 29, 80, 1, 1, 1, 0}, CoefCase{203, 77, 80, 2, 2, 3, 5},
                      CoefCase{64, 48, 50, 1, 1, 3, 1}));

}  // namespace
}  // namespace zyk::tiles
