// The window search on an Xvfb of its own, with windows the tests make: tagged titles and
// classes, descendants, menus and tooltips (override-redirect), unmapped windows, viewer classes,
// and the registered toplevel's title.
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines None and Bool as macros.
#include <X11/Xatom.h>

#include <cstdlib>
#include <string>

#include "jrt/libjrt/jrt_config.h"
#include "jrt/libjrt/wire.h"
#include "receiver/engine/window.h"
#include "remoteseat/window_search.h"
#include "remoteseat/x_errors.h"
#include "remoteseat/tests/xvfb_server.h"

using namespace remoteseat;

namespace {

// Every test shares one Xvfb created for the whole suite, while each test gets fresh transport
// settings and destroys the toplevels it made.
class WindowSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new xvfb_server;
    // X errors such as those from querying a destroyed window are counted by x_error_count()
    // instead of stopping the run, which WindowGoneMidSearchIsReportedNotFatal relies on.
    install_x_error_handler();
  }
  static void TearDownTestSuite() { delete server; }
  void SetUp() override {
    ASSERT_NE(server->dpy(), nullptr) << "Xvfb did not start";
    dpy = server->dpy();
    set_settings("0", "");
  }
  void TearDown() override {
    // Only toplevels are listed, since destroying a window also destroys all of its descendants.
    for (Window w : made) XDestroyWindow(dpy, w);
    XSync(dpy, False);
    // Resetting here keeps a window id or viewer title set by one test from leaking into the next.
    set_settings("0", "");
  }
  Window make(Window parent, const char* title, const char* cls, bool override_redirect = false,
              bool map = true) {
    const Window w = server->window(parent, 10, 10, 50, 40, title, cls, override_redirect, map);
    // Children are not recorded because their toplevel's destruction removes them.
    if (!parent) made.push_back(w);
    return w;
  }
  // The transport settings are read again from the environment.
  static void set_settings(const char* window_id, const char* viewer_title) {
    setenv("HBQ_VIEWER_WINDOWID", window_id, 1);
    setenv("HBQ_VIEWER_TITLE", viewer_title[0] ? viewer_title : "<null>", 1);
    // Changes made with setenv take effect only once jrt_read_config() reads them again.
    jrt_read_config();
  }
  static xvfb_server* server;
  Display* dpy = nullptr;
  std::vector<Window> made;
};

xvfb_server* WindowSearch::server = nullptr;

TEST_F(WindowSearch, ViewerWindowIdIsTakenWithoutLooking) {
  set_settings("0x1234", "");
  // A nonzero id is returned as given, although no window 0x1234 exists.
  EXPECT_EQ(find_viewer_window(dpy), Window(0x1234));
}

TEST_F(WindowSearch, ViewerClassesAreComparedWhole) {
  make(0, "TigerVNC Viewer", "not-a-viewer");  // a title is not a class
  make(0, nullptr, "VNCviewerX");
  // "VNCviewerX" only contains a viewer class, and a class given as a title does not count.
  EXPECT_EQ(find_viewer_window(dpy), Window(0));
  const Window tiger = make(0, "desktop - TigerVNC", "TigerVNC Viewer");
  EXPECT_EQ(find_viewer_window(dpy), tiger);
  const Window win32 = make(0, nullptr, "rfb::win32::DesktopWindowClass");
  // The window made later is higher in the stacking order, so it is returned instead of tiger.
  EXPECT_EQ(find_viewer_window(dpy), win32) << "the topmost viewer comes first";
}

TEST_F(WindowSearch, ViewerTitleSettingNamesTheOnlyClass) {
  make(0, nullptr, "VNCviewer");
  make(0, "MyViewer", "other");
  set_settings("0", "MyViewer");
  // Once a title is set, it replaces the built-in classes: "VNCviewer" no longer matches, and a
  // window titled "MyViewer" is still not of that class.
  EXPECT_EQ(find_viewer_window(dpy), Window(0));
  const Window mine = make(0, nullptr, "MyViewer");
  EXPECT_EQ(find_viewer_window(dpy), mine);
}

TEST_F(WindowSearch, MenusTooltipsAndUnmappedWindowsAreNeverPicked) {
  make(0, "menu\nXID=2a", "TigerVNC Viewer", /*override_redirect=*/true);
  make(0, "hidden\nXID=2a", "TigerVNC Viewer", false, /*map=*/false);
  const Window top = make(0, "plain", "plain");
  server->window(top, 0, 0, 5, 5, "unmapped child\nXID=2a", nullptr, false, false);
  // Each of these windows carries the tag or a viewer class but is override-redirect, unmapped, or
  // an unmapped child, so both searches come back empty.
  EXPECT_EQ(find_viewer_window(dpy), Window(0));
  EXPECT_EQ(find_window_by_xid(dpy, 0x2a), Window(0));
}

TEST_F(WindowSearch, TaggedTitleClassOrDescendant) {
  struct {
    const char* title;
    const char* cls;
    bool in_child;
  } cases[] = {
      {"gears\nXID=2a", "x", false},       // the tag at the end
      {"a\nXID=2a more", "x", false},      // in the middle
      {"plain", "cls\nXID=2a", false},     // in the class
      {"child\nXID=2a", "x", true},        // a descendant's title
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const Window top = make(0, c.in_child ? "outer" : c.title, c.cls);
    Window expected = top;
    if (c.in_child) {
      const Window mid = server->window(top, 0, 0, 20, 20);
      expected = server->window(mid, 0, 0, 10, 10, c.title);
    }
    EXPECT_EQ(find_window_by_xid(dpy, 0x2a), expected);
    // 0x2a is searched as "XID=2a"; searching 0x2 must fail, because the tag it would match
    // continues with the hex digit "a".
    EXPECT_EQ(find_window_by_xid(dpy, 0x2), Window(0)) << "XID=2 is a prefix of XID=2a in text";
    // Each case's toplevel is removed before the next case, so an earlier match cannot shadow a
    // later one.
    XDestroyWindow(dpy, top);
    made.pop_back();
    XSync(dpy, False);
  }
}

TEST_F(WindowSearch, RegisteredToplevelTitleIsSearchedNext) {
  jrt_msg_hdr hdr{};
  hdr.window = 0x51;
  hdr.frame = 0x71;  // the toplevel
  static char title[] = "Gears demo";
  window_info_message(hdr, title);
  // The id is registered with its toplevel's title, but no window carries that title yet.
  EXPECT_EQ(find_window_by_xid(dpy, 0x51), Window(0));
  const Window top = make(0, "outer", "x");
  const Window child = server->window(top, 0, 0, 10, 10, "the Gears demo window");
  EXPECT_EQ(find_window_by_xid(dpy, 0x51), child);
  const Window titled = make(0, "Gears demo", "y");
  // A toplevel titled exactly "Gears demo" is returned rather than the child whose title only
  // contains it.
  EXPECT_EQ(find_window_by_xid(dpy, 0x51), titled);
  EXPECT_EQ(find_window_by_xid(dpy, 0x52), Window(0)) << "not registered";
}

TEST_F(WindowSearch, WindowGoneMidSearchIsReportedNotFatal) {
  const int64_t before = x_error_count();
  // 0x7ffffff names no window, so the title comes back empty; the error reaches the counter only
  // after XSync.
  EXPECT_EQ(window_title(dpy, 0x7ffffff), "");
  XSync(dpy, False);
  EXPECT_GT(x_error_count(), before);
  EXPECT_TRUE(window_classes(dpy, 0x7ffffff).empty());
}

TEST_F(WindowSearch, TitlesPreferUtf8NameAndAreBounded) {
  const Window w = make(0, "legacy", "x");
  const Atom net = XInternAtom(dpy, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  const std::string name = "Zürich";
  XChangeProperty(dpy, w, net, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(name.data()), int(name.size()));
  EXPECT_EQ(window_title(dpy, w), name);
  const std::string huge(5000, 'a');
  XStoreName(dpy, w, huge.c_str());
  XDeleteProperty(dpy, w, net);
  // With _NET_WM_NAME gone, the search falls back to the 5000-byte WM_NAME and cuts it to 1024
  // bytes.
  EXPECT_EQ(window_title(dpy, w).size(), 1024u);
}

}  // namespace
