/*
 * Finds the X window to paint into by walking the window tree from the root on each call, with no
 * state kept between calls. collect_toplevels passes through windows without WM_CLASS, such as
 * window-manager frames, until it reaches client windows, and keeps only those that are viewable
 * and not override-redirect, topmost first. find_viewer_window matches WM_CLASS strings against a
 * configured name or kViewerClasses. find_window_by_xid searches titles, classes and child titles
 * for an "\nXID=<hex>" tag, then for the title of the registered toplevel.
 */
#include "remoteseat/window_search.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/zyk_common.h"
#include "jrt/libjrt/jrt_config.h"
#include "receiver/engine/window.h"

static const zyk::log vlog("remoteseat.window_search");

namespace remoteseat {

const char* const kViewerClasses[5] = {"rfb::win32::CViewClass", "rfb::win32::DesktopWindowClass",
                                       "VNCviewer", "TigerVNC Viewer", "Vncviewer"};

namespace {

// Titles and class names are read with room for this many characters.
constexpr long kTextMax = 1024;

std::string text_property(Display* dpy, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // The length argument counts 32-bit units, so kTextMax / 4 asks for at most 1024 bytes and
  // longer values come back cut short.
  if (XGetWindowProperty(dpy, w, property, 0, kTextMax / 4, False, type, &actual, &format,
                         &items, &after, &data) == Success &&
      data && format == 8) {
    // strnlen stops at the first NUL within the items returned, so text after an embedded NUL is
    // dropped.
    out.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<char*>(data), items));
  }
  if (data) XFree(data);
  return out;
}

bool is_candidate(Display* dpy, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a)) return false;  // gone meanwhile
  return a.map_state == IsViewable && !a.override_redirect;
}

bool has_class(Display* dpy, Window w) {
  XClassHint hint{};
  // Only whether WM_CLASS exists matters here, so both strings are freed unread.
  if (!XGetClassHint(dpy, w, &hint)) return false;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return true;
}

// Children of w, topmost first (XQueryTree lists them bottom first).
std::vector<Window> children_of(Display* dpy, Window w) {
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned int n = 0;
  std::vector<Window> out;
  if (XQueryTree(dpy, w, &root, &parent, &kids, &n) && kids) {
    // Counting down with i-- > 0 avoids unsigned wrap-around: for n = 3 it visits 2, 1, 0.
    for (unsigned int i = n; i-- > 0;) out.push_back(kids[i]);
  }
  if (kids) XFree(kids);
  return out;
}

// Client windows are candidates; other windows (a window manager's frames) are looked into.
void collect_toplevels(Display* dpy, Window w, std::vector<Window>* out) {
  for (Window c : children_of(dpy, w)) {
    if (!is_candidate(dpy, c)) continue;  // nothing under an unmapped window is viewable
    if (has_class(dpy, c)) {
      out->push_back(c);
    } else {
      // A viewable window without WM_CLASS is taken as a frame, and its children are searched in
      // its place.
      collect_toplevels(dpy, c, out);
    }
  }
}

void collect_descendants(Display* dpy, Window w, std::vector<Window>* out) {
  for (Window c : children_of(dpy, w)) {
    if (!is_candidate(dpy, c)) continue;
    out->push_back(c);
    // The search is depth first: each child is followed by all of its own descendants before its
    // next sibling.
    collect_descendants(dpy, c, out);
  }
}

// With whole_id, the text is an id tag and must not go on with more hex digits: the tag of 0x2
// is a prefix of the tag of 0x2a.
bool contains(const std::string& text, const std::string& part, bool whole_id) {
  // Searching again from at + 1 tries every occurrence. With text "\nXID=2a\nXID=2" and part
  // "\nXID=2", the first hit is followed by 'a' and is skipped; the second ends the text and
  // matches.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    const size_t end = at + part.size();
    if (!whole_id || end == text.size() || !std::isxdigit(static_cast<unsigned char>(text[end])))
      return true;
  }
  return false;
}

// The search of one text over the candidates and their descendants.
Window search_text(Display* dpy, const std::string& text, bool whole_id) {
  // For each toplevel in turn, its title is tried first, then its classes, then its descendants'
  // titles; the first hit ends the search.
  for (Window w : toplevel_windows(dpy)) {
    const std::string title = window_title(dpy, w);
    if (contains(title, text, whole_id)) {
      vlog.trace("name matches %s\n", title.c_str());
      return w;
    }
    for (const std::string& cls : window_classes(dpy, w)) {
      if (contains(cls, text, whole_id)) {
        vlog.trace("name matches %s\n", cls.c_str());
        return w;
      }
    }
    for (Window d : descendant_windows(dpy, w)) {
      const std::string child_title = window_title(dpy, d);
      if (contains(child_title, text, whole_id)) {
        vlog.trace("CHILD name matches %s\n", child_title.c_str());
        // A match in a descendant returns that descendant, not its toplevel.
        return d;
      }
    }
  }
  return 0;
}

}  // namespace

std::string window_title(Display* dpy, Window w) {
  const Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  std::string title = text_property(dpy, w, net_name, utf8);
  // WM_NAME is read in any type when _NET_WM_NAME is absent or empty.
  if (title.empty()) title = text_property(dpy, w, XA_WM_NAME, AnyPropertyType);
  return title;
}

std::vector<std::string> window_classes(Display* dpy, Window w) {
  XClassHint hint{};
  std::vector<std::string> out;
  if (!XGetClassHint(dpy, w, &hint)) return out;
  if (hint.res_name) out.emplace_back(hint.res_name, strnlen(hint.res_name, kTextMax));
  if (hint.res_class) out.emplace_back(hint.res_class, strnlen(hint.res_class, kTextMax));
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

std::vector<Window> toplevel_windows(Display* dpy) {
  std::vector<Window> out;
  collect_toplevels(dpy, DefaultRootWindow(dpy), &out);
  return out;
}

std::vector<Window> descendant_windows(Display* dpy, Window w) {
  std::vector<Window> out;
  collect_descendants(dpy, w, &out);
  return out;
}

Window find_viewer_window(Display* dpy) {
  jrt_init();
  const auto config = jrt_config_now();
  // A non-zero configured id is returned without any search and without checking that the window
  // exists; only its low 32 bits are kept.
  if (config->HBQ_VIEWER_WINDOWID != 0) return Window(uint32_t(config->HBQ_VIEWER_WINDOWID));
  const std::string wanted = config->HBQ_VIEWER_TITLE;
  for (Window w : toplevel_windows(dpy)) {
    for (const std::string& cls : window_classes(dpy, w)) {
      // When HBQ_VIEWER_TITLE is set, only exact equality with it counts, and kViewerClasses is
      // ignored.
      if (!wanted.empty()) {
        if (cls == wanted) return w;
        continue;
      }
      for (const char* known : kViewerClasses) {
        if (cls == known) return w;
      }
    }
  }
  return 0;
}

Window find_window_by_xid(Display* dpy, uint32_t app_window) {
  vlog.trace("looking for XID %x\n", app_window);
  char tag[32];
  // The id is written in lowercase hex with no 0x prefix: 0x1f gives "\nXID=1f".
  std::snprintf(tag, sizeof tag, "\nXID=%x", app_window);
  if (Window found = search_text(dpy, tag, true)) {
    vlog.trace("found %p for XID %x\n", reinterpret_cast<void*>(found), app_window);
    return found;
  }
  const uint32_t toplevel = window_info_toplevel(app_window);
  const char* title = toplevel ? window_info_title(toplevel) : nullptr;
  // If there is no registered toplevel or it has no title, the search ends with 0.
  if (!title) return 0;
  vlog.trace("app_root found = %x, %s\n", toplevel, title);
  // The title is matched as a plain substring, so any title that contains it matches.
  return search_text(dpy, title, false);
}

}  // namespace remoteseat
