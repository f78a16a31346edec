/*
 * Answers window questions over one xcb connection shared by the whole process, opened from the
 * application's display name by use_display. Until that succeeds, each query returns false or
 * empty. Every query sends checked requests and takes its reply through checked, which frees any
 * error and yields a null reply_ptr. reply_ptr frees the reply when it leaves scope. Each wait for
 * replies is counted by round_trip. get_window_state sends three requests before waiting, so they
 * count as one.
 */
#include "overload/core/x_queries.h"

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/sync.h"

namespace {

// Allocated once and never destroyed, so a call made during static destruction still finds a live
// mutex.
Mutex& connection_lock() {
  static Mutex& lock = *new Mutex;
  return lock;
}

// One connection for the process (applications render on one display). Never closed: it is
// used until the process ends.
std::atomic<xcb_connection_t*> g_conn{nullptr};

xcb_connection_t* conn() { return g_conn.load(std::memory_order_acquire); }

std::atomic<uint64_t> g_round_trips{0};

// Owns one reply that xcb allocated with malloc and frees it when the object goes out of scope; it
// is null after a failed request.
template <typename Reply>
struct reply_ptr {
  Reply* p;
  ~reply_ptr() { free(p); }
  Reply* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// A checked reply: an error is freed and reads as no reply.
template <typename Reply>
reply_ptr<Reply> checked(Reply* reply, xcb_generic_error_t* error) {
  // free ignores a null error, so the success path needs no branch.
  free(error);
  return reply_ptr<Reply>{reply};
}

// Counts one round trip: called once per batch of requests whose replies are then awaited.
void round_trip() { g_round_trips.fetch_add(1, std::memory_order_relaxed); }

// only_if_exists is 1, so a name the server has never seen is not created; it returns
// XCB_ATOM_NONE, which text_property answers with an empty string.
xcb_atom_t intern(const char* name) {
  xcb_generic_error_t* error = nullptr;
  round_trip();
  auto r = checked(xcb_intern_atom_reply(
                       conn(), xcb_intern_atom(conn(), 1, static_cast<uint16_t>(strlen(name)), name),
                       &error),
                   error);
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// A drawable's geometry (its size, and the root window of its screen): one round trip.
reply_ptr<xcb_get_geometry_reply_t> geometry_of(uint32_t drawable) {
  xcb_generic_error_t* error = nullptr;
  round_trip();
  return checked(xcb_get_geometry_reply(conn(), xcb_get_geometry(conn(), drawable), &error), error);
}

std::string text_property(uint32_t window, xcb_atom_t property, xcb_atom_t type) {
  if (property == XCB_ATOM_NONE) return {};
  xcb_generic_error_t* error = nullptr;
  round_trip();
  // The length argument counts 32-bit units: 64 asks for at most 256 bytes, which the 255-byte
  // limit below trims.
  auto r = checked(
      xcb_get_property_reply(conn(), xcb_get_property(conn(), 0, window, property, type, 0, 64),
                             &error),
      error);
  // Only 8-bit data is treated as text; a property of another format reads as absent.
  if (!r || r->format != 8) return {};
  int len = xcb_get_property_value_length(r.p);
  std::string text(static_cast<const char*>(xcb_get_property_value(r.p)),
                   static_cast<size_t>(len));
  if (text.size() > 255) text.resize(255);
  return text;
}

}  // namespace

namespace x_queries {

void use_display(_XDisplay* dpy) {
  // The unlocked check keeps later calls cheap; the second check under the lock stops two threads
  // from both connecting.
  if (conn() || !dpy) return;
  std::lock_guard<Mutex> hold(connection_lock());
  if (conn()) return;
  xcb_connection_t* c = xcb_connect(DisplayString(dpy), nullptr);
  // xcb_connect returns a connection object even when it fails, so it is disconnected here and
  // g_conn stays null.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return;
  }
  g_conn.store(c, std::memory_order_release);
}

bool is_window(uint32_t drawable) {
  if (!conn() || drawable == 0) return false;
  xcb_generic_error_t* error = nullptr;
  round_trip();
  auto r = checked(xcb_get_window_attributes_reply(
                       conn(), xcb_get_window_attributes(conn(), drawable), &error),
                   error);
  return static_cast<bool>(r);
}

bool get_client_rect(uint32_t window, client_rect* out) {
  if (!conn()) return false;
  auto geometry = geometry_of(window);
  if (!geometry) return false;
  xcb_generic_error_t* error = nullptr;
  round_trip();
  // Translating the window's point (0,0) into its root gives the client origin in screen
  // coordinates. Together with the geometry this costs two round trips.
  auto origin = checked(
      xcb_translate_coordinates_reply(
          conn(), xcb_translate_coordinates(conn(), window, geometry->root, 0, 0), &error),
      error);
  if (!origin) return false;
  *out = client_rect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
  return true;
}

bool get_root_size(uint32_t window, int32_t* width, int32_t* height) {
  if (!conn()) return false;
  auto geometry = geometry_of(window);
  if (!geometry) return false;
  // The root's own geometry supplies the screen size, making this two round trips.
  auto root = geometry_of(geometry->root);
  if (!root) return false;
  *width = root->width;
  *height = root->height;
  return true;
}

std::string window_title(uint32_t window) {
  if (!conn()) return {};
  // Each intern is its own round trip, so a window with _NET_WM_NAME costs three. The WM_NAME
  // fallback, used when that property is missing or is not UTF-8 text, adds a fourth.
  std::string title = text_property(window, intern("_NET_WM_NAME"), intern("UTF8_STRING"));
  if (title.empty()) title = text_property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
  return title;
}

bool get_window_state(uint32_t window, uint32_t* root, window_state* out) {
  *out = window_state{};
  if (!conn()) return false;
  // A root of 0 means this is the first call; the geometry round trip learns the root and stores
  // it in the caller's variable.
  if (*root == 0) {
    auto geometry = geometry_of(window);
    if (!geometry) return false;
    *root = geometry->root;
  }
  const auto geometry_cookie = xcb_get_geometry(conn(), window);
  const auto origin_cookie = xcb_translate_coordinates(conn(), window, *root, 0, 0);
  const auto attributes_cookie = xcb_get_window_attributes(conn(), window);
  round_trip();  // the first reply wait flushes all three; the others are then in hand
  xcb_generic_error_t* error = nullptr;
  auto geometry = checked(xcb_get_geometry_reply(conn(), geometry_cookie, &error), error);
  error = nullptr;
  auto origin = checked(xcb_translate_coordinates_reply(conn(), origin_cookie, &error), error);
  error = nullptr;
  auto attributes =
      checked(xcb_get_window_attributes_reply(conn(), attributes_cookie, &error), error);
  // A failed attributes request does not fail the call; it only leaves viewable false.
  if (!geometry || !origin) return false;
  out->rect = client_rect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
  out->viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  return true;
}

uint64_t round_trips() { return g_round_trips.load(std::memory_order_relaxed); }

// The parent's connection is dropped without being disconnected, so the next use_display in the
// child opens a fresh connection.
void forked_child() { g_conn.store(nullptr, std::memory_order_release); }

}  // namespace x_queries
