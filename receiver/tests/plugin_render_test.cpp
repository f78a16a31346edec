// The plug-in's render into a viewer's framebuffer (region clipping, row order, tile bands, the
// pending/current image hand-over) and its reading of the single-sign-on text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/tests/log_capture.h"
#include "receiver/engine/window.h"
#include "receiver/plugin/jrt_srvr.h"
#include "receiver/plugin/plugin_backend.h"
#include "receiver/plugin/render.h"

namespace {

// Source pixel (row, column) holds row * 1000 + column + 1, so every copied pixel says where it
// came from and 0 means "not written".
uint32_t* make_pixels(int w, int h) {
  // Sized in size_t so w * h * 4 cannot overflow int; the caller owns the buffer and frees it with
  // std::free, which make_patch hands to the img beside it.
  auto* p = static_cast<uint32_t*>(std::malloc(size_t(w) * h * 4));
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) p[r * w + c] = uint32_t(r * 1000 + c + 1);
  return p;
}
// Same formula as make_pixels, so an expectation reads as source coordinates: from(5, 9) is 5 *
// 1000 + 9 + 1 = 5010.
uint32_t from(int row, int column) { return uint32_t(row * 1000 + column + 1); }

// Each patch is counted in plugin().live_patches before it exists; the Render fixture expects the
// count back at zero, so every patch made here must be released by a render or by the test.
img* make_patch(int x, int y, int w, int h, int mcus = 0, tile_geometry tile = {}) {
  plugin().live_patches.fetch_add(1);
  return new img{x, y, w, h, mcus, make_pixels(w, h), nullptr, std::free, free_img, tile};
}

// Starts all zero, and every source pixel is at least 1, so written() counts exactly the pixels a
// draw touched.
struct framebuffer {
  int width, height;
  std::vector<uint32_t> px;
  framebuffer(int w, int h) : width(w), height(h), px(size_t(w) * h, 0) {}
  // Row-major, with y counted from the top row.
  uint32_t at(int x, int y) const { return px[size_t(y) * width + x]; }
  int written() const {
    int n = 0;
    for (uint32_t v : px) n += v != 0;
    return n;
  }
};

// Borrows the vector's storage, so the vector must outlive every use of the region.
hbq_region region_of(const std::vector<hbq_box>& boxes) {
  return hbq_region{int32_t(boxes.size()), boxes.data()};
}

struct ClipCase {
  const char* name;
  std::vector<hbq_box> boxes;
  int written;  // framebuffer pixels written by a 10 x 6 patch at (2, 1)
};

// Boxes are half-open {x1, y1, x2, y2}, as the cases show, and the patch covers x 2 to 12 and y 1
// to 7. The box from (-5, -5) to (3, 2) meets it only at x 2, y 1, which is one pixel. The right
// box of the pair spans x 10 to 40, but the 12-wide framebuffer keeps 2 columns by 6 rows.
TEST(BlitPatch, BoxesClipThePatch) {
  const std::vector<ClipCase> cases = {
      {"one box over everything", {{0, 0, 20, 10}}, 60},
      {"box touching the patch's left edge", {{0, 0, 2, 10}}, 0},
      {"box touching the patch's bottom edge", {{0, 7, 20, 10}}, 0},
      {"two boxes, right one cut at the stride", {{0, 0, 4, 3}, {10, 0, 40, 10}}, 2 * 2 + 2 * 6},
      {"overlapping boxes write their union", {{2, 1, 6, 7}, {4, 1, 8, 7}}, 6 * 6},
      {"box reaching above and left of the framebuffer", {{-5, -5, 3, 2}}, 1},
      {"empty box", {{5, 5, 5, 5}}, 0},
  };
  // A fresh framebuffer and source for each case, so no count carries over.
  for (const ClipCase& c : cases) {
    SCOPED_TRACE(c.name);
    framebuffer fb(12, 8);
    uint32_t* src = make_pixels(10, 6);
    // As the cases use it: the patch's span 2 to 12 across and 1 to 7 down, then the framebuffer
    // and its width, then the source's row length of 10.
    blit_patch(region_of(c.boxes), 2, 12, 1, 7, fb.px.data(), fb.width, 10, src);
    EXPECT_EQ(fb.written(), c.written);
    std::free(src);
  }
}

// The source is stored bottom-up: source row 0 lands on y 6, the last patch row, and row 5, the
// last source row, lands on y 1, the first.
TEST(BlitPatch, RowsTurnTopDown) {
  framebuffer fb(12, 8);
  uint32_t* src = make_pixels(10, 6);
  const std::vector<hbq_box> all = {{0, 0, 12, 8}};
  blit_patch(region_of(all), 2, 12, 1, 7, fb.px.data(), fb.width, 10, src);
  EXPECT_EQ(fb.at(2, 6), from(0, 0)) << "the source's first row is the patch's bottom row";
  // Column 9 lands at x 2 + 9 = 11.
  EXPECT_EQ(fb.at(11, 1), from(5, 9));
  // The pixels just left of the patch and just below it stay untouched.
  EXPECT_EQ(fb.at(1, 6), 0u);
  EXPECT_EQ(fb.at(2, 7), 0u);
  std::free(src);
}

// Bands rise from y 119. Source rows 0 to 15 start at the tile's x 32 and are cut at the window's
// width 40, giving 8 columns. Rows 16 to 19 start again at x 0 and rise from y 103 to 100, 40
// columns wide. Hence 8 * 16 + 40 * 4 = 288 pixels.
TEST(DrawSwapimg, TileBandsStackUpwardFromTheFirstMcuRow) {
  // Window at 0, 40 wide, 16 x 16 MCUs; a tile of 4 MCUs at (32, 104), decoded 40 x 20.
  const tile_geometry g{0, 40, 16, 16};
  swapimg image{0, 0, 40, 120, make_patch(32, 104, 40, 20, 4, g), free_swapimg};
  image.patches->mcus = 4;
  framebuffer fb(40, 120);
  const std::vector<hbq_box> all = {{0, 0, 40, 120}};
  draw_swapimg(image, fb.px.data(), fb.width, region_of(all));
  EXPECT_EQ(fb.at(32, 119), from(0, 0));
  EXPECT_EQ(fb.at(39, 104), from(15, 7));
  EXPECT_EQ(fb.at(0, 103), from(16, 0));
  EXPECT_EQ(fb.at(39, 100), from(19, 39));
  EXPECT_EQ(fb.written(), 8 * 16 + 40 * 4);
  // Releases the patch chain so live_patches stops counting it; the swapimg itself lives on the
  // stack.
  release_patches(image.patches);
}

// render_window on one window, with a 16 x 8 framebuffer and a region covering all of it.
struct Render : testing::Test {
  wndw w;
  framebuffer fb{16, 8};
  std::vector<hbq_box> all{{0, 0, 16, 8}};
  // Any earlier pending image is released first, so calling pend twice leaves one pending image
  // and one counted patch. The new patch is 4 x 8 at x seed_x.
  void pend(int seed_x) {
    release_swapimg(static_cast<swapimg*>(w.pending_image));
    w.pending_image = new swapimg{0, 0, 16, 8, make_patch(seed_x, 0, 4, 8), free_swapimg};
  }
  // Releases whatever the test left pending or current, then checks that every patch counted by
  // make_patch was released.
  ~Render() override {
    release_swapimg(static_cast<swapimg*>(w.pending_image));
    release_swapimg(static_cast<swapimg*>(w.current_image));
    // Cleared so w keeps no pointer to the released images.
    w.pending_image = w.current_image = nullptr;
    EXPECT_EQ(plugin().live_patches.load(), 0);
  }
};

TEST_F(Render, PendingBecomesCurrentAndIsDrawnAgain) {
  pend(0);
  // A return of 1 means an image was drawn: the pending image moves to current and render_done is
  // signalled.
  ASSERT_EQ(render_window(&w, fb.px.data(), fb.width, region_of(all)), 1);
  EXPECT_EQ(w.pending_image, nullptr);
  EXPECT_TRUE(w.render_done.wait(0));
  // The whole 4 x 8 patch, 32 pixels, lies inside the region.
  EXPECT_EQ(fb.written(), 32);
  // A fresh framebuffer, so the next count shows only the second draw.
  fb = framebuffer(16, 8);
  ASSERT_EQ(render_window(&w, fb.px.data(), fb.width, region_of(all)), 1) << "drawn again";
  EXPECT_EQ(fb.written(), 32);
  pend(8);  // the image shown before is released by the render that replaces it
  ASSERT_EQ(render_window(&w, fb.px.data(), fb.width, region_of(all)), 1);
  // The new patch sits at x 8, and source row 0 is drawn on the bottom row, y 7.
  EXPECT_EQ(fb.at(8, 7), from(0, 0));
  // Only the new current image's patch remains counted.
  EXPECT_EQ(plugin().live_patches.load(), 1);
}

// Even with nothing to draw into, the pending image is taken over and the signal is raised.
TEST_F(Render, EmptyRegionStillTakesTheImageAndSignals) {
  pend(0);
  const hbq_region none{0, nullptr};
  ASSERT_EQ(render_window(&w, fb.px.data(), fb.width, none), 1);
  EXPECT_NE(w.current_image, nullptr);
  EXPECT_TRUE(w.render_done.wait(0));
  EXPECT_EQ(fb.written(), 0);
}

TEST_F(Render, NoImageDrawsNothingAndDoesNotSignal) {
  // With neither a pending nor a current image, the call returns 0 and raises no signal.
  EXPECT_EQ(render_window(&w, fb.px.data(), fb.width, region_of(all)), 0);
  EXPECT_FALSE(w.render_done.wait(0));
}

// One parse: the host and text given, and the fields expected back.
struct SsoCase {
  const char* host;
  const char* payload;
  const char* host_out;
  const char* id;
  const char* key;
  int port;
};

// A host of "vnc:5901" keeps only "vnc" as host, while the nickname is the host as passed. The key
// runs from the first colon to the percent sign, colons included. A port part that is empty or
// 99999 gives 0. Text without the SingleSignOn prefix gives the environment key. An ID of 300
// characters keeps its first 127.
TEST(SsoText, FieldsAsTheTextNamesThem) {
  // Read by parse_sso_text for text that carries no key, as the plain-text case expects.
  setenv("HBQ_CONFERENCE_KEY", "envkey", 1);
  const std::string long_id(300, 'i');
  const std::string long_text = "SingleSignOn" + long_id + ":k";
  const std::string cut_id = long_id.substr(0, 127);
  const std::vector<SsoCase> cases = {
      {"vnc", "SingleSignOnconfA:k%7301", "vnc", "confA", "k", 7301},
      {"vnc:5901", "SingleSignOnconfB", "vnc", "confB", "", 0},
      {"vnc", "SingleSignOnconfC:key:with:colons%", "vnc", "confC", "key:with:colons", 0},
      {"vnc", "SingleSignOnconfD:k%99999", "vnc", "confD", "k", 0},
      {"vnc", "plain text", "vnc", "conf123", "envkey", 0},
      {"", long_text.c_str(), "", cut_id.c_str(), "k", 0},
  };
  for (const SsoCase& c : cases) {
    SCOPED_TRACE(c.payload);
    // The length is passed apart from the text, and only those bytes are read.
    const sso_fields f = parse_sso_text(c.host, c.payload, std::strlen(c.payload));
    EXPECT_STREQ(f.host, c.host_out);
    EXPECT_STREQ(f.nickname, c.host);
    EXPECT_STREQ(f.conferenceID, c.id);
    EXPECT_STREQ(f.conferenceKey, c.key);
    EXPECT_EQ(f.mini_port, c.port);
  }
  // Only the given bytes count.
  const sso_fields cut = parse_sso_text("h", "SingleSignOnconfE:kk%7302", 19);
  // The 19 bytes are the prefix (12), "confE" (5), the colon and one "k", so the key is "k" and no
  // port part is seen.
  EXPECT_STREQ(cut.conferenceID, "confE");
  EXPECT_STREQ(cut.conferenceKey, "k");
  EXPECT_EQ(cut.mini_port, 0);
  // Unset so later tests do not see the key.
  unsetenv("HBQ_CONFERENCE_KEY");
}

// What a server prints for its text: the port line whenever the text names a port part, even an
// empty one, and the conference ID escaped (it comes from the VNC server).
TEST(SsoText, PrintedLines) {
  struct PrintCase {
    const char* payload;
    const char* printed;
  };
  // The port line appears for an empty port part too, printing 0. Control bytes in the ID print as
  // \x and two hex digits. Text without the prefix prints nothing.
  const std::vector<PrintCase> cases = {
      {"SingleSignOnconfA:k%7301",
       "doing single-sign-on\ndetected mini-coordinator port of 7301\nID =confA\n"},
      {"SingleSignOnconfB%",
       "doing single-sign-on\ndetected mini-coordinator port of 0\nID =confB\n"},
      {"SingleSignOnconfC:k", "doing single-sign-on\nID =confC\n"},
      {"SingleSignOnid\x1b[2J\r\nHBQ fake:k",
       "doing single-sign-on\nID =id\\x1b[2J\\x0d\\x0aHBQ fake\n"},
      {"plain text", ""},
  };
  for (const PrintCase& c : cases) {
    SCOPED_TRACE(c.payload);
    const sso_fields f = parse_sso_text("vnc", c.payload, std::strlen(c.payload));
    // Opened after parsing, so only print_sso_fields' output is compared.
    zyk::test::log_capture capture;
    print_sso_fields(f);
    EXPECT_EQ(capture.text(), c.printed);
  }
}

}  // namespace
