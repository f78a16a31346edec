// Finding the window remoteseat paints into: the VNC viewer's window (by WM_CLASS, or the window
// HBQ_VIEWER_WINDOWID names), or the local window that shows an application window, tagged with
// "\nXID=<id in hex>" in its title or class, or titled like the application's registered
// toplevel.
//
// Candidates are client windows (those with WM_CLASS) at any depth under the root, topmost first,
// that are viewable and not override-redirect, so menus, tooltips and unmapped windows never
// match. Threads: any thread that owns the Display; keeps no state between calls.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace remoteseat {

// Class names of the VNC viewers that are recognised when HBQ_VIEWER_TITLE is empty: the
// Windows builds' names and the X11 names of the same viewers.
extern const char* const kViewerClasses[5];

// The window's title (_NET_WM_NAME, else WM_NAME), empty when it has none.
std::string window_title(Display* dpy, Window w);
// Both strings of WM_CLASS (instance, class); empty when the window has none.
std::vector<std::string> window_classes(Display* dpy, Window w);

// The candidates under the root, topmost first.
std::vector<Window> toplevel_windows(Display* dpy);
// The viewable, not override-redirect descendants of w, topmost first, depth first.
std::vector<Window> descendant_windows(Display* dpy, Window w);

// HBQ_VIEWER_WINDOWID when set, else the first candidate whose class equals HBQ_VIEWER_TITLE
// (when set) or one of kViewerClasses; 0 when none.
Window find_viewer_window(Display* dpy);
// The first candidate whose title or class contains the tag of app_window, or whose descendant's
// title does; failing that, the same search for the title of app_window's registered toplevel.
Window find_window_by_xid(Display* dpy, uint32_t app_window);

}  // namespace remoteseat
