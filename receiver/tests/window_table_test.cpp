/*
 * Tests the receiver's window table, the parsing and expiry of visible regions, and the
 * window-info registry of parents, toplevels and titles. The fixture attaches a painter to a fresh
 * table, so each window creation can be checked through the packet it queues; drain takes those
 * packets without painting them, and the test deletes them. The region and window-info tests call
 * free functions and need no fixture.
 */
#include <gtest/gtest.h>

#include <memory>

#include "receiver/engine/painter.h"
#include "receiver/engine/window.h"
#include "receiver/tests/receiver_test_support.h"

namespace {

struct WindowTable : testing::Test {
  std::unique_ptr<Jrt_painter> painter = std::make_unique<Jrt_painter>(painter_settings{}, 0);
  window_table* table = window_table_create();
  // With a painter attached, each newly created window queues a packet to it.
  void SetUp() override { table->painter = painter.get(); }
  void TearDown() override {
    painter.reset();
    delete table;
  }
  // Packets the painter would take next, without painting them.
  std::vector<dp*> drain(size_t n) {
    std::vector<dp*> out;
    // The caller owns each packet taken here and must delete it.
    for (size_t i = 0; i < n; ++i) out.push_back(painter->next_packet());
    return out;
  }
};

TEST_F(WindowTable, CreationGivesFreshRecordAndQueuesOneNewWindowPacket) {
  table->use_vnc = 1;
  wndw* w = find_window(table, 0x1234, 1);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->appWindow, 0x1234u);
  EXPECT_EQ(w->udp_frame, -1);
  EXPECT_EQ(w->patches_expected, -1);
  EXPECT_EQ(w->initialised, 0);
  EXPECT_EQ(w->use_vnc, 1);
  EXPECT_EQ(table->window_count, 1);
  // A second id takes the next record in order.
  EXPECT_EQ(find_window(table, 0x99, 1), &table->records[1]);
  // Finding the first id again after another lookup returns the same record and creates nothing.
  EXPECT_EQ(find_window(table, 0x1234, 1), w) << "a lookup of another id between changes nothing";
  EXPECT_EQ(table->window_count, 2);

  std::vector<dp*> packets = drain(2);
  EXPECT_EQ(packets[0]->type, DP_NEW_WINDOW);
  EXPECT_EQ(packets[0]->wndw, w);
  EXPECT_EQ(packets[1]->type, DP_NEW_WINDOW);
  EXPECT_EQ(painter->main_frames(), 0);
  for (dp* p : packets) delete p;
}

TEST_F(WindowTable, LookupWithoutCreationChangesNothing) {
  wndw* w = find_window(table, 7, 1);
  EXPECT_EQ(find_window(table, 8, 0), nullptr);
  EXPECT_EQ(table->window_count, 1);
  EXPECT_EQ(table->last_window, w);
  // A null table yields null even when creation is asked for.
  EXPECT_EQ(find_window(nullptr, 7, 1), nullptr);
}

TEST_F(WindowTable, The1601stWindowIsRefusedAndTheTableStaysWhole) {
  table->painter = nullptr;  // no packets needed here
  // Ids 1 to kWindows fill the table, id n landing in records[n - 1], as the check below for 1600
  // shows.
  for (uint32_t id = 1; id <= window_table::kWindows; ++id) ASSERT_NE(find_window(table, id, 1), nullptr);
  EXPECT_EQ(find_window(table, 100000, 1), nullptr);
  EXPECT_EQ(find_window(table, 100001, 1), nullptr);
  EXPECT_EQ(table->window_count, window_table::kWindows);
  EXPECT_EQ(find_window(table, 1600, 0), &table->records[1599]);
}

TEST(VisibleRegion, PayloadMustHoldExactlyItsBoxes) {
  // A little-endian 32-bit count, then four little-endian 16-bit fields per box (left, right, top,
  // bottom): box 0 is 1, 2, 3, 4; box 1 starts with 0xFFFF, read as -1.
  const uint8_t two_boxes[4 + 16] = {2, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0,
                                     0xFF, 0xFF, 10, 0, 0, 0, 20, 0};
  std::unique_ptr<region_record> r(parse_visible_region(two_boxes, sizeof two_boxes));
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->boxes.size(), 2u);
  EXPECT_EQ(r->boxes[0].left, 1);
  EXPECT_EQ(r->boxes[0].bottom, 4);
  EXPECT_EQ(r->boxes[1].left, -1);
  EXPECT_EQ(r->boxes[1].bottom, 20);
  // A payload one byte short of its boxes, or shorter than the count, is refused.
  EXPECT_EQ(parse_visible_region(two_boxes, sizeof two_boxes - 1), nullptr);
  EXPECT_EQ(parse_visible_region(two_boxes, 3), nullptr);
  const uint8_t negative[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // A count of 0xFFFFFFFF is negative and refused; a count of zero gives an empty region, not
  // null.
  EXPECT_EQ(parse_visible_region(negative, 4), nullptr);
  const uint8_t none[4] = {0, 0, 0, 0};
  std::unique_ptr<region_record> empty(parse_visible_region(none, 4));
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->boxes.empty());
}

// The sender's words that a window shows nothing, and that it shows again (one box, its client
// rectangle), hold until the window's frame of their number; any other region until replaced.
TEST(VisibleRegion, TheWordsOfAWindowHiddenAndShownEndWithItsFrame) {
  const region_box whole{10, 40, 20, 60};  // the frame below: x 10, y 20, 30 x 40
  const struct {
    const char* name;
    std::vector<region_box> boxes;
    int32_t frame;  // the frame swapped; the region's is 5
    bool ends;
  } rows[] = {
      {"hidden, older frame", {}, 4, false},
      {"hidden, its frame", {}, 5, true},
      {"hidden, a later frame", {}, 9, true},
      {"shown, older frame", {whole}, 4, false},
      {"shown, its frame", {whole}, 5, true},
      {"shown, larger than the frame", {{0, 100, 0, 100}}, 5, true},
      {"shown, the window moved", {{11, 41, 20, 60}}, 5, false},
      {"shown, the window grew", {{10, 39, 20, 60}}, 5, false},
      {"two boxes", {{10, 25, 20, 60}, {25, 40, 20, 60}}, 5, false},
  };
  for (const auto& r : rows) {
    // Each region is for frame 5, tested against a frame at x 10, y 20, 30 x 40; "moved" starts at
    // left 11, so it does not end.
    const region_record region{r.boxes, 5};
    EXPECT_EQ(region_superseded(&region, r.frame, 10, 20, 30, 40), r.ends) << r.name;
  }
  EXPECT_FALSE(region_superseded(nullptr, 5, 10, 20, 30, 40));
}

// Each title is a heap copy; the test frees one itself only after window_info_set_title refused
// it.
char* text(const char* s) { return strdup(s); }

TEST(WindowInfo, TitleGoesToTheToplevelAndFirstRegistrationStays) {
  // The frame field carries the toplevel, so window 5 is registered under 7, and 7 becomes its own
  // toplevel with the title.
  jrt_msg_hdr h = receiver_test::header(JRT_WINDOW_INFO, 5, /*toplevel*/ 7);
  EXPECT_EQ(window_info_message(h, text("first")), 0);
  EXPECT_EQ(window_info_parent(7), 0u);
  EXPECT_EQ(window_info_toplevel(7), 7u);
  EXPECT_STREQ(window_info_title(7), "first");
  EXPECT_EQ(window_info_parent(5), 7u);
  EXPECT_EQ(window_info_toplevel(5), 7u);
  EXPECT_EQ(window_info_title(5), nullptr);

  // Window 5 again, now naming 9: only 9 is newly registered, and it takes the title.
  h.frame = 9;
  window_info_message(h, text("second"));
  EXPECT_EQ(window_info_toplevel(5), 7u) << "window 5 stays under its first toplevel";
  EXPECT_EQ(window_info_toplevel(9), 9u);
  EXPECT_STREQ(window_info_title(9), "second");
  EXPECT_STREQ(window_info_title(7), "first");
}

TEST(WindowInfo, UnregisteredParentMakesItsOwnToplevelAndTitlesNeedARegistration) {
  // The first registration returns 1; a repeat returns 0 and keeps the first parent.
  EXPECT_EQ(window_info_add(21, 20), 1);
  EXPECT_EQ(window_info_add(21, 22), 0);
  // Parent 20 was never registered, so 21 is its own toplevel yet remembers 20.
  EXPECT_EQ(window_info_toplevel(21), 21u);
  EXPECT_EQ(window_info_parent(21), 20u);
  char* title = text("nobody");
  EXPECT_EQ(window_info_set_title(30, title), 0);
  EXPECT_EQ(window_info_toplevel(30), 0u) << "setting a title registers nothing";
  free(title);
  // A later title replaces the earlier one.
  EXPECT_EQ(window_info_set_title(21, text("a")), 1);
  EXPECT_EQ(window_info_set_title(21, text("b")), 1);
  EXPECT_STREQ(window_info_title(21), "b");
}

}  // namespace
