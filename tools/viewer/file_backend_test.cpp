// The viewer tool's backend: where patches land on the canvas and what a swap keeps.
#include "tools/viewer/file_backend.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <memory>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jrt/libjrt/codecs.h"
#include "jrt/libjrt/rle.h"
#include "receiver/engine/backend.h"
#include "receiver/engine/diag.h"
#include "receiver/engine/painter.h"
#include "receiver/engine/receiver.h"
#include "receiver/engine/session_bound.h"
#include "receiver/engine/window.h"
#include "receiver/tests/receiver_test_support.h"
#include "tools/viewer/image_file.h"

namespace {

struct receiver_test_pair {
  int fd[2] = {-1, -1};
  receiver_test_pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~receiver_test_pair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
};

constexpr uint32_t kRed = 0xffff0000;  // BGRA bytes 00 00 ff ff as a little-endian word
constexpr uint32_t kBlue = 0xff0000ff;
constexpr uint32_t kGreen = 0xff00ff00;

// A window record with a canvas of the given screen size.
struct screen {
  screen(int32_t width, int32_t height) {
    w.appWindow = 0x400001;
    w.width = width;
    w.height = height;
    file_window_backend.InitializeWindow(&w);
  }
  ~screen() { file_backend_release(&w); }

  // Rows given top row last, as the sender sends them (bottom-up).
  void paint(int32_t x, int32_t y, int32_t width, const std::vector<uint32_t>& bottom_up) {
    std::vector<uint32_t> pixels = bottom_up;
    const int32_t height = int32_t(pixels.size()) / width;
    EXPECT_EQ(file_window_backend.PaintPix(&w, x, y, width, height, 0, pixels.data(), nullptr,
                                           nullptr),
              1)
        << "the engine keeps the pixels";
  }
  frame_image swap(int32_t x, int32_t y, int32_t width, int32_t height) {
    w.dirty_x = x;
    w.dirty_y = y;
    w.dirty_w = width;
    w.dirty_h = height;
    file_window_backend.DoSwap(&w);
    return file_backend_last_frame();
  }
  wndw w;
};

uint32_t pixel(const frame_image& f, int32_t x, int32_t y) {
  uint32_t p;
  std::memcpy(&p, &f.bgra[(size_t(y) * size_t(f.width) + size_t(x)) * 4], 4);
  return p;
}

TEST(FileBackend, PatchRowsComeBottomUpBelowTheirTopRow) {
  screen s(4, 3);
  ASSERT_EQ(s.w.initialised, 1);
  // Screen rows 1 and 2: memory row 0 (red) is the bottom one.
  s.paint(1, 1, 2, {kRed, kRed, kBlue, kBlue});
  const frame_image f = s.swap(0, 0, 4, 3);
  ASSERT_EQ(f.width, 4);
  ASSERT_EQ(f.height, 3);
  EXPECT_EQ(pixel(f, 1, 1), kBlue);
  EXPECT_EQ(pixel(f, 2, 1), kBlue);
  EXPECT_EQ(pixel(f, 1, 2), kRed);
  EXPECT_EQ(pixel(f, 0, 1), 0u);
  EXPECT_EQ(pixel(f, 1, 0), 0u);
  EXPECT_EQ(count_non_black(f), 4);
}

// A tile wraps along the window's MCU rows: its first row from its x to the window's right edge,
// then whole rows above it, each row's pixels starting at the source's column 0. Every pixel of
// the screen is checked against the source pixel that should land there.
TEST(FileBackend, TilesPaintBandByBandAlongTheirMcuRows) {
  struct tile_case {
    const char* name;
    int32_t x, y, w, h, mcus;
    tile_geometry g;
    // The source pixel (row, column) at screen (x, y), or false for none.
    bool (*expect)(int32_t x, int32_t y, int32_t* row, int32_t* col);
  };
  const tile_case cases[] = {
      {"first band and one full band", 32, 104, 40, 20, 4, {0, 40, 16, 16},
       [](int32_t x, int32_t y, int32_t* row, int32_t* col) {
         if (y >= 104 && y < 120 && x >= 32) return *row = 119 - y, *col = x - 32, true;
         if (y >= 100 && y < 104) return *row = 16 + 103 - y, *col = x, true;
         return false;
       }},
      {"first band, then a partial last band", 16, 96, 40, 32, 4, {0, 40, 8, 16},
       [](int32_t x, int32_t y, int32_t* row, int32_t* col) {
         if (y >= 96 && y < 112 && x >= 16) return *row = 111 - y, *col = x - 16, true;
         if (y >= 80 && y < 96 && x < 8) return *row = 16 + 95 - y, *col = x, true;
         return false;
       }},
      {"a tile that came over TCP paints whole", 4, 50, 10, 6, -1, {},
       [](int32_t x, int32_t y, int32_t* row, int32_t* col) {
         if (y >= 50 && y < 56 && x >= 4 && x < 14) return *row = 55 - y, *col = x - 4, true;
         return false;
       }},
  };
  for (const tile_case& c : cases) {
    SCOPED_TRACE(c.name);
    screen s(40, 120);
    std::vector<uint32_t> px(size_t(c.w) * size_t(c.h));
    for (int32_t r = 0; r < c.h; ++r)
      for (int32_t k = 0; k < c.w; ++k) px[size_t(r) * size_t(c.w) + size_t(k)] = 0xff000000u | uint32_t(r) << 8 | uint32_t(k);
    ASSERT_EQ(file_window_backend.PaintPix(&s.w, c.x, c.y, c.w, c.h, c.mcus, px.data(), nullptr,
                                           &c.g),
              1);
    const frame_image f = s.swap(0, 0, 40, 120);
    int wrong = 0;
    for (int32_t y = 0; y < 120; ++y) {
      for (int32_t x = 0; x < 40; ++x) {
        int32_t row = 0, col = 0;
        const uint32_t want = c.expect(x, y, &row, &col) ? px[size_t(row) * size_t(c.w) + size_t(col)] : 0u;
        if (pixel(f, x, y) != want && ++wrong < 5) ADD_FAILURE() << "at " << x << "," << y;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(FileBackend, PatchesAreClippedAndTheSwapKeepsTheFrameRectangle) {
  screen s(4, 4);
  s.paint(3, 3, 2, {kGreen, kGreen, kGreen, kGreen});  // past the right and bottom edges
  s.paint(-1, 0, 2, {kRed, kRed});                     // left of the screen
  s.paint(4, 0, 1, {kBlue});                           // wholly outside
  s.paint(0, 0, 1, std::vector<uint32_t>(16384, kBlue));  // far below the screen but its top row
  const frame_image all = s.swap(0, 0, 4, 4);
  EXPECT_EQ(pixel(all, 3, 3), kGreen);
  EXPECT_EQ(pixel(all, 0, 0), kBlue);
  EXPECT_EQ(count_non_black(all), 5) << "green (3,3), blue column 0 rows 0-3";
  const frame_image part = s.swap(2, 2, 5, 5);  // clipped to the screen
  EXPECT_EQ(part.width, 2);
  EXPECT_EQ(part.height, 2);
  EXPECT_EQ(pixel(part, 1, 1), kGreen);
}

TEST(FileBackend, FiguresCountSwapsAndTheFramesTheSenderNumbered) {
  const int64_t before = file_backend_figures().frames_painted;
  screen s(2, 2);
  for (int frame = 1; frame <= 3; ++frame) {
    s.w.key_frame = 100 + frame;
    s.paint(0, 0, 2, {kRed, kRed, kRed, kRed});
    s.swap(0, 0, 2, 2);
  }
  const frame_figures f = file_backend_figures();
  EXPECT_EQ(f.frames_painted, before + 3);
  EXPECT_GE(f.median_assembly_ms, 0);
  EXPECT_GE(f.p99_assembly_ms, f.median_assembly_ms);
  EXPECT_GE(f.seconds, 0);
}

// A stripe of one colour for the painter: w x h raw BGRA pixels it releases with rthd_free.
void* filled(int32_t w, int32_t h, uint32_t colour) {
  auto* p = static_cast<uint32_t*>(std::malloc(size_t(w) * size_t(h) * 4));
  std::fill(p, p + size_t(w) * size_t(h), colour);
  return p;
}

// With UDP the sender also sends each frame's TCP copy on stream 1; the engine swaps that copy
// as well when it comes before the next UDP frame. The copy is shown (it can fill in a frame that
// lacked tiles) but counts as no new frame, and a frame ended with MCUs missing counts as partial.
TEST(FileBackend, TcpCopyOfAFrameIsShownButCountedOnceAndPartialFramesAreCounted) {
  receiver_set_window_backend(&file_window_backend);
  const frame_figures before = file_backend_figures();
  {
    screen s(4, 2);
    Jrt_painter painter(painter_settings{}, 0);
    struct step {
      int32_t frame, stream;
      uint32_t colour;
      int32_t mcus_missing;
    };
    // Frame 7 ended with 3 MCUs missing, its TCP copy, then frame 8 complete and its copy.
    const step steps[] = {{7, 0, kRed, 3}, {7, 1, kBlue, 0}, {8, 0, kGreen, 0}, {8, 1, kGreen, 0}};
    for (const step& st : steps) {
      painter.pixels_packet(&s.w, st.frame, 0, 0, 0, 4, 2, filled(4, 2, st.colour), 32, st.stream,
                            rthd_free);
      painter.frame_end_packet(&s.w, st.frame, 1, 0, 0, 4, 2, st.stream, st.mcus_missing);
      for (int i = 0; i < 2; ++i) painter.handle(painter.next_packet());
      const frame_image shown = file_backend_last_frame();
      EXPECT_EQ(pixel(shown, 3, 1), st.colour) << "frame " << st.frame << " stream " << st.stream;
    }
  }
  receiver_set_window_backend(nullptr);
  const frame_figures after = file_backend_figures();
  EXPECT_EQ(after.frames_painted, before.frames_painted + 2);
  EXPECT_EQ(after.frames_partial, before.frames_partial + 1);
}

// A viewer whose codec setting differs from the sender's: every stripe fails to decode. The
// frames still end, but none counts as painted (the tool's exit status follows that count).
TEST(FileBackend, FrameWhoseStripeFailedToDecodeIsNotCountedAsPainted) {
  jrt_codecs.DecompressPatch = rle_decompress;
  receiver_set_window_backend(&file_window_backend);
  const frame_figures before = file_backend_figures();
  {
    screen s(8, 2);
    Jrt_painter painter(painter_settings{}, 0);
    testing::internal::CaptureStderr();
    for (int frame = 1; frame <= 2; ++frame) {
      void* junk = std::malloc(6);
      std::memset(junk, 0x7f, 6);  // no run-length stripe of 8 x 2 pixels
      painter.pixels_packet(&s.w, frame, 1, 0, 0, 8, 2, junk, 6, 0, rthd_free);
      painter.frame_end_packet(&s.w, frame, 1, 0, 0, 8, 2, 0);
      for (int i = 0; i < 2; ++i) painter.handle(painter.next_packet());
    }
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string cause = "the codec settings of the sender and this viewer likely differ";
    const size_t first = said.find(cause);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(cause, first + 1), std::string::npos) << "said once";
  }
  receiver_set_window_backend(nullptr);
  const frame_figures after = file_backend_figures();
  EXPECT_EQ(after.frames_painted, before.frames_painted);
  EXPECT_EQ(after.frames_damaged, before.frames_damaged + 2);
}

// Hostile announcements (geometry and an empty frame end per window, as a sender holding the
// key may send): a canvas that would pass the session's bound is refused, that window alone is
// not drawn, the counted bytes never pass the bound, and the honest window announced first
// still shows its frames.
TEST(FileBackend, CanvasesPastTheSessionBoundAreRefusedAndTheSessionGoesOn) {
  struct announcement {
    const char* name;
    int windows;
    int32_t width, height;
    int refused;  // canvases refused
  };
  const announcement table[] = {
      {"64 of the largest screens", 64, 16384, 16384, 64},
      {"three screens each past the bound", 3, 12000, 12000, 3},
      {"one 256 MiB screen fits, the rest do not", 4, 8192, 8192, 3},
  };
  receiver_set_window_backend(&file_window_backend);
  for (const announcement& a : table) {
    SCOPED_TRACE(a.name);
    std::unique_ptr<window_table> t(window_table_create());
    receiver_test_pair link;
    t->link = std::make_shared<session_link>(link.fd[0]);
    Jrt_painter painter(painter_settings{}, 0);
    const auto drain = [&] {
      while (painter.queued_packets() > 0) painter.handle(painter.next_packet());
    };
    const int64_t refused_before = receiver_refusals().windows_over_bound.load();
    testing::internal::CaptureStderr();
    wndw* honest = find_window(t.get(), 1, 1);
    painter.geometry_packet(honest, 1, 0, 0, 640, 480);
    drain();
    for (int i = 0; i < a.windows; ++i) {
      wndw* w = find_window(t.get(), uint32_t(100 + i), 1);
      ASSERT_NE(w, nullptr);
      painter.geometry_packet(w, 1, 0, 0, a.width, a.height);
      painter.frame_end_packet(w, 1, 0, 0, 0, a.width, a.height, 0);
      drain();
      EXPECT_LE(t->held_bytes(), kSessionHeldBytes);
    }
    const frame_figures before = file_backend_figures();
    std::vector<uint32_t> px(64 * 8, kGreen);
    painter.pixels_packet(honest, 2, 0, 0, 0, 64, 8, px.data(), int32_t(px.size() * 4), 0,
                          nullptr);
    painter.frame_end_packet(honest, 2, 1, 0, 0, 64, 8, 0);
    drain();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(t->ending.load(), 0) << "the session goes on";
    EXPECT_EQ(file_backend_figures().frames_painted, before.frames_painted + 1)
        << "the honest window is still drawn";
    EXPECT_EQ(file_backend_last_frame().bgra.size(), size_t(64 * 8 * 4));
    EXPECT_EQ(receiver_refusals().windows_over_bound.load() - refused_before, a.refused);
    EXPECT_LE(t->held_peak.load(), kSessionHeldBytes);
    if (&a == &table[0]) {  // the warning of the next rows may fall in the same second
      EXPECT_NE(said.find("is not drawn: its canvas"), std::string::npos) << said;
    }
    EXPECT_LE(std::count(said.begin(), said.end(), '\n'), 2) << "one warning a second: " << said;
    for (int i = 0; i < t->window_count; ++i) file_backend_release(&t->records[i]);
    EXPECT_EQ(t->held_bytes(), 0) << "what the windows held is given back";
  }
  receiver_set_window_backend(nullptr);
}

// The same announcement as wire records on a real session: 64 windows of the largest screen
// (geometry and an empty frame end each), between two frames of an honest window. The session
// thread goes on: the honest window's second frame is drawn, nothing of the 64 is allocated,
// and the session ends only when its sender closes.
TEST(FileBackend, SessionAnnouncingSixtyFourLargestScreensGoesOn) {
  receiver_set_window_backend(&file_window_backend);
  receiver_set_codec_loader(receiver_test::load_rle_codecs);
  receiver_test::socket_pair pair;
  auto rx = std::make_unique<Jrt_receiver>("localhost");
  std::atomic<bool> done{false};
  std::thread session([&] {
    rx->bridge_receiver(pair.fd[0]);
    done = true;
  });
  const auto honest_frame = [](receiver_test::script& s, int32_t frame) {
    jrt_msg_hdr px = receiver_test::header(JRT_PIXELS, 1, frame);
    px.w = 64;
    px.h = 8;
    s.msg(px, receiver_test::stripe_pixels(64, 8, uint32_t(frame)));
    jrt_msg_hdr end = receiver_test::header(JRT_FRAME_END, 1, frame);
    end.count = 1;
    end.w = 64;
    end.h = 8;
    s.msg(end);
  };
  receiver_test::script s;
  s.open();
  jrt_msg_hdr geometry = receiver_test::header(JRT_WINDOW_GEOMETRY, 1, 1);
  geometry.w = 640;
  geometry.h = 480;
  s.msg(geometry);
  honest_frame(s, 1);
  for (int32_t id = 0x100; id < 0x100 + 64; ++id) {
    jrt_msg_hdr huge = receiver_test::header(JRT_WINDOW_GEOMETRY, id, 1);
    huge.w = huge.h = 16384;
    s.msg(huge);
    jrt_msg_hdr end = receiver_test::header(JRT_FRAME_END, id, 1);
    end.w = end.h = 16384;
    s.msg(end);
  }
  honest_frame(s, 2);
  const int64_t painted = file_backend_figures().frames_painted;
  const int64_t refused = receiver_refusals().windows_over_bound.load();
  testing::internal::CaptureStderr();
  std::thread writer([&] {
    for (size_t at = 0; at < s.bytes.size();) {
      const ssize_t n = ::send(pair.fd[1], s.bytes.data() + at, s.bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += size_t(n);
    }
  });
  // Waits for the honest window's second frame (bounded: a loaded machine may be slow).
  bool drawn = false;
  for (int i = 0; i < 12000 && !drawn && !done; ++i) {
    drawn = file_backend_figures().frames_painted >= painted + 2;
    if (!drawn) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  writer.join();
  EXPECT_TRUE(drawn) << "the honest window's frame after the announcement";
  EXPECT_FALSE(done.load()) << "the session goes on";
  EXPECT_EQ(rx->windows->ending.load(), 0);
  EXPECT_EQ(receiver_refusals().windows_over_bound.load() - refused, 64);
  EXPECT_LE(rx->windows->held_peak.load(), kSessionHeldBytes);
  ::shutdown(pair.fd[1], SHUT_WR);
  session.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rx->windows->held_bytes(), 0) << "its windows' canvases went with the session";
  receiver_set_codec_loader(nullptr);
  receiver_set_window_backend(nullptr);
}

// The canvases of all windows of all sessions stay within the process's budget too (two of the
// largest screens, shrunk here to two of 100 x 100): the window that would go past is not
// drawn, the session goes on, and the window is drawn once the room is there.
TEST(FileBackend, CanvasesBeyondTheProcessBudgetAreRefused) {
  file_backend_set_canvas_budget(2 * heap_bytes(100 * 100 * 4));
  receiver_set_window_backend(&file_window_backend);
  std::unique_ptr<window_table> table(window_table_create());
  receiver_test_pair link;
  table->link = std::make_shared<session_link>(link.fd[0]);
  Jrt_painter painter(painter_settings{}, 0);
  const int64_t refused = receiver_refusals().windows_over_bound.load();
  testing::internal::CaptureStderr();
  const int32_t sizes[] = {100, 100, 10};
  wndw* records[3];
  for (uint32_t id = 1; id <= 3; ++id) {
    wndw* w = records[id - 1] = find_window(table.get(), id, 1);
    file_window_backend.InitializeWindow(w);
    painter.geometry_packet(w, 1, 0, 0, sizes[id - 1], sizes[id - 1]);
    painter.handle(painter.next_packet());
  }
  EXPECT_EQ(table->ending.load(), 0);
  std::vector<uint32_t> px(4, kRed);
  EXPECT_EQ(file_window_backend.PaintPix(records[2], 0, 0, 2, 2, 0, px.data(), nullptr, nullptr),
            1);
  file_window_backend.DoSwap(records[2]);
  file_backend_release(records[0]);
  file_window_backend.PaintPix(records[2], 0, 0, 2, 2, 0, px.data(), nullptr, nullptr);
  records[2]->dirty_w = records[2]->dirty_h = 2;
  file_window_backend.DoSwap(records[2]);
  EXPECT_EQ(file_backend_last_frame().width, 2) << "drawn once its canvas fits";
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(receiver_refusals().windows_over_bound.load(), refused + 1) << "told once";
  for (int i = 0; i < table->window_count; ++i) file_backend_release(&table->records[i]);
  receiver_set_window_backend(nullptr);
  file_backend_set_canvas_budget(0);
}

// A sender announces a screen within its session's bound that this process cannot allocate: the
// window is refused, the session and the process go on. Run in a child whose address space is
// limited (not under a sanitizer, whose shadow memory needs the address space).
TEST(FileBackend, CanvasThatCannotBeAllocatedIsRefusedAndTheSessionGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs an address-space limit";
#else
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    receiver_set_window_backend(&file_window_backend);
    window_table* table = window_table_create();
    table->link = std::make_shared<session_link>(fds[0]);
    wndw* w = find_window(table, 1, 1);
    Jrt_painter painter(painter_settings{}, 0);
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm || std::fscanf(statm, "%ld", &pages) != 1) _exit(3);
    std::fclose(statm);
    // Room for what runs now, not for an 8192 x 8192 canvas (256 MiB).
    const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (128u << 20);
    const rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(4);
    const int64_t refused = receiver_refusals().windows_over_bound.load();
    painter.geometry_packet(w, 1, 0, 0, 8192, 8192);
    painter.handle(painter.next_packet());
    _exit(table->ending.load() == 0 && table->held_bytes() == 0 &&
                  receiver_refusals().windows_over_bound.load() == refused + 1
              ? 0
              : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the allocation failure ended the process (signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(fds[0]);
  ::close(fds[1]);
#endif
}

}  // namespace

// The image's format follows its file name: .png (when built with libpng) and .ppm in any case,
// the built-in one without an extension; other names and files that cannot be written are
// refused before anything is written.
TEST(ImageFile, FormatFollowsTheNameOrIsRefused) {
  char folder_template[] = "/tmp/image_file_test.XXXXXX";
  const char* folder = mkdtemp(folder_template);
  ASSERT_NE(folder, nullptr);
  frame_image image;
  image.width = 2;
  image.height = 1;
  image.bgra = {0, 0, 255, 255, 255, 0, 0, 255};
  const bool png = std::string(frame_image_extension()) == ".png";
  struct {
    const char* name;
    const char* magic;  // the file's first bytes; null: refused
  } cases[] = {
      {"a.ppm", "P6"},
      {"b.PPM", "P6"},
      {"c.png", png ? "\x89PNG" : nullptr},
      {"d", png ? "\x89PNG" : "P6"},
      {".hidden", png ? "\x89PNG" : "P6"},
      {"e.jpg", nullptr},
      {"f.png.bmp", nullptr},
      {"no/such/folder/g.ppm", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string(folder) + "/" + c.name;
    std::string why;
    EXPECT_EQ(frame_image_path_ok(path, &why), c.magic != nullptr) << why;
    EXPECT_EQ(why.empty(), c.magic != nullptr);
    EXPECT_EQ(write_frame_image(image, path), c.magic != nullptr);
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_EQ(f != nullptr, c.magic != nullptr) << "a refused name gets no file";
    if (!f) continue;
    char head[4] = {};
    const size_t got = fread(head, 1, sizeof head, f);
    fclose(f);
    EXPECT_EQ(std::string(head, got).substr(0, strlen(c.magic)), c.magic);
    remove(path.c_str());
  }
  rmdir(folder);
}
