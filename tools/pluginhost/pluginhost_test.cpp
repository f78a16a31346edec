// What hbq_host reads: the windows file the VNC server hands on, its command line, and the
// region it renders with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "tools/pluginhost/handover.h"
#include "tools/pluginhost/host_options.h"
#include "tools/pluginhost/host_windows.h"

namespace {

// Of the fifteen lines only four pass: the rest have a zero id, no 0x prefix, no or non-hex
// digits, an id past 64 bits, an empty or missing text, a text one character too long, or a NUL
// inside.
TEST(Handover, TakesWellFormedLinesAndSkipsTheRest) {
  // A text of exactly kMaxHandedText characters: 0x400007 carries it and is kept, while 0x400006
  // adds one character and is dropped, so the limit is inclusive.
  const std::string text(kMaxHandedText, 't');
  const std::string file =
      "0x400002 SingleSignOn1!2:k%7300\n"
      "0x400002 SingleSignOn9!9:k%7301\n"  // a repeat of a window: its first line counts
      "0x0 SingleSignOnzero\n"
      "400003 SingleSignOnnoprefix\n"
      "0x 1\n"
      "0xg1 bad-hex\n"
      "0x10000000000000000 too-long-id\n"
      "0x400004 \n"
      "0x400005\n"
      "\n"
      "0x400006 " + text + "x\n"  // longer than a payload the library reads
      "0x400007 " + text + "\n"
      "0xFFFFFFFF80000008 with blanks inside\n"
      "0x400009 " + std::string("nul\0inside", 10) + "\n"
      "0x40000a last line without its end";
  const auto got = parse_handover(file);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].id, 0x400002u);
  EXPECT_EQ(got[0].text, "SingleSignOn1!2:k%7300");
  EXPECT_EQ(got[1].id, 0x400007u);
  EXPECT_EQ(got[1].text, text);
  // An id wider than 32 bits keeps all 64 bits, and blanks inside a text stay part of it.
  EXPECT_EQ(got[2].id, 0xFFFFFFFF80000008u);
  EXPECT_EQ(got[2].text, "with blanks inside");
  // Only the id is checked here: a final line without its newline is still read.
  EXPECT_EQ(got[3].id, 0x40000au);
}

TEST(Handover, ReadsAtMostTheWindowsItShows) {
  std::string file;
  // The ids are decimal digits behind 0x, which are valid hex and all different, so every line is
  // well formed and none repeats a window.
  for (size_t i = 1; i <= kMaxHandedWindows + 10; ++i) file += "0x" + std::to_string(i) + " t\n";
  EXPECT_EQ(parse_handover(file).size(), kMaxHandedWindows);
}

TEST(HostOptions, Cases) {
  const struct {
    std::vector<const char*> args;
    bool ok;
  } cases[] = {
      {{"--windows-file", "w"}, true},
      {{"--windows-file", "w", "--size", "300x200", "--boxes", "3", "--render", "thread",
        "--reregister-after", "5", "--window", "--seconds", "2.5", "--wait", "9"},
       true},
      {{}, false},                                     // no windows file
      {{"--windows-file"}, false},                     // a value missing
      {{"--windows-file", "w", "--size", "0x10"}, false},
      {{"--windows-file", "w", "--size", "40000x10"}, false},  // past a box's 16 bits
      {{"--windows-file", "w", "--size", "10x10x"}, false},
      {{"--windows-file", "w", "--boxes", "0"}, false},
      {{"--windows-file", "w", "--boxes", "17"}, false},
      {{"--windows-file", "w", "--size", "2x2", "--boxes", "3"}, false},  // boxes of no pixel
      {{"--windows-file", "w", "--render", "later"}, false},
      {{"--windows-file", "w", "--seconds", "-1"}, false},
      {{"--windows-file", "w", "--reregister-after", "x"}, false},
      {{"--windows-file", "w", "--unknown", "1"}, false},
      {{"--help"}, true},                          // help needs nothing else
      {{"--windows-file", "w", "--boxes", "0", "-h"}, true},
  };
  for (const auto& c : cases) {
    // argv[0] is the program name, as main would receive it.
    std::vector<char*> argv{const_cast<char*>("hbq_host")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    host_options o;
    // On failure the third and fourth arguments are printed, where most cases put the option under
    // test.
    EXPECT_EQ(parse_host_options(int(argv.size()), argv.data(), &o), c.ok)
        << (c.args.size() > 2 ? c.args[2] : "") << " " << (c.args.size() > 3 ? c.args[3] : "");
    // help must be set exactly when -h or --help appears, even beside an invalid option such as
    // --boxes 0.
    const bool help = std::find_if(c.args.begin(), c.args.end(), [](const char* a) {
                        return strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0;
                      }) != c.args.end();
    EXPECT_EQ(o.help, help);
    // Only the long second case reaches these checks; the two-argument case and the help cases
    // skip them.
    if (c.ok && !help && c.args.size() > 2) {
      EXPECT_EQ(o.width, 300);
      EXPECT_EQ(o.height, 200);
      EXPECT_EQ(o.boxes, 3);
      EXPECT_EQ(o.render, render_mode::thread);
      EXPECT_EQ(o.reregister_after, 5);
      EXPECT_TRUE(o.window);
      EXPECT_EQ(o.seconds, 2.5);
    }
  }
}

// The grid's boxes cover every pixel of the framebuffer exactly once, for sides that the box
// count does not divide.
TEST(GridRegion, CoversTheFramebufferOnce) {
  // 301 x 199 in 3 leaves remainders, 5 x 7 in 5 gives one-pixel columns, and 1920 x 1080 in 1 is
  // a single box.
  for (const auto& [w, h, n] : {std::tuple{301, 199, 3}, {5, 7, 5}, {1920, 1080, 1}}) {
    const auto boxes = grid_region(w, h, n);
    ASSERT_EQ(boxes.size(), size_t(n * n));
    std::vector<int> covered(size_t(w) * size_t(h), 0);
    for (const hbq_box& b : boxes) {
      // Every box must hold at least one pixel.
      ASSERT_LT(b.x1, b.x2);
      ASSERT_LT(b.y1, b.y2);
      for (int y = b.y1; y < b.y2; ++y)
        for (int x = b.x1; x < b.x2; ++x) ++covered[size_t(y) * size_t(w) + size_t(x)];
    }
    // A set of only 1 means no pixel is left at 0 and none is counted twice.
    EXPECT_EQ(std::set<int>(covered.begin(), covered.end()), std::set<int>{1}) << w << "x" << h;
  }
}

// The figures line says that a window was re-registered, and after how many frames, only when it
// was.
TEST(WindowReportLine, SaysReRegisteredOnlyWhenItWas) {
  struct Case {
    int64_t at_reregistration;
    const char* expected;
  };
  // The two lines differ only in the re-registration clause; frames_at_last_sender stays at its
  // default 0 while both expect 40 frames from the last sender.
  for (const Case& c :
       {Case{-1, "window 0x2a00007: frames rendered 40, never re-registered, senders 1, frames "
                 "from the last 40, last frame 64x48, 3072 non-black pixels, in out.ppm"},
        Case{25, "window 0x2a00007: frames rendered 40, re-registered after 25, senders 1, frames "
                 "from the last 40, last frame 64x48, 3072 non-black pixels, in out.ppm"}}) {
    // host_window holds a mutex and an atomic, so it cannot be copied and is filled in place.
    host_window w;
    w.id = 0x2a00007;
    w.out = "out.ppm";
    w.frames = 40;
    w.senders = 1;
    w.frames_at_reregistration = c.at_reregistration;
    EXPECT_EQ(window_report_line(w, 64, 48, 3072, true), c.expected);
  }
}

}  // namespace
