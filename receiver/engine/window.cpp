/*
 * Holds one session's window records and the process-wide window-info registry. find_window takes
 * table_lock, tries last_window, then scans the used records, and appends a new record when asked;
 * creating one queues its new-window packet on the table's painter. receiver_end_session lets only
 * the first caller on a table log and abort its link. parse_visible_region turns a region payload
 * into a heap record, which region_superseded tests against a swapped frame's rectangle. The
 * registry maps window ids to parent, toplevel and title in a hash table behind one mutex; the
 * table is created by the first add.
 */
#include "receiver/engine/window.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "common/log.h"
#include "common/zyk_common.h"
#include "jrt/libjrt/wire.h"
#include "receiver/engine/backend.h"
#include "receiver/engine/diag.h"
#include "receiver/engine/hash_table.h"
#include "receiver/engine/painter.h"

static const zyk::log vlog("receiver.window");

wndw::~wndw() { delete visible_region; }

void receiver_end_session(wndw* w, const char* why) {
  window_table* table = w ? w->table : nullptr;
  // exchange makes the first call win: later calls return without logging, whatever their reason.
  if (!table || table->ending.exchange(1) != 0) return;
  vlog.always("HBQ: receiver ends the session with %s: %s (window %x)\n", table->peer,
              why, w->appWindow);
  if (table->link) table->link->abort();
}

void receiver_end_session(window_table* table, const char* why) {
  if (!table || table->ending.exchange(1) != 0) return;
  vlog.always("HBQ: receiver ends the session: %s\n", why);
  if (table->link) table->link->abort();
}

region_record* parse_visible_region(const void* payload, int32_t length, int32_t frame) {
  if (!payload || length < 4) return nullptr;
  jrt_wire::Reader in(static_cast<const uint8_t*>(payload));
  const int32_t count = in.i32(0);
  // The length must be exactly 4 + 8 × count, so a count of 2 needs 20 bytes. The arithmetic is
  // 64-bit, so a huge count cannot wrap around to a matching length.
  if (count < 0 || int64_t(count) * 8 != int64_t(length) - 4) return nullptr;
  auto* region = new (std::nothrow) region_record;
  if (!region) return nullptr;
  region->boxes.resize(size_t(count));
  region->frame = frame;
  for (int32_t i = 0; i < count; ++i) {
    const size_t at = 4 + 8 * size_t(i);
    // Each field is read as an unsigned 16-bit value and reinterpreted as signed, in the order
    // left, right, top, bottom.
    region->boxes[size_t(i)] = {int16_t(in.u16(at)), int16_t(in.u16(at + 2)),
                                int16_t(in.u16(at + 4)), int16_t(in.u16(at + 6))};
  }
  return region;
}

bool region_superseded(const region_record* region, int32_t frame, int32_t x, int32_t y,
                       int32_t w, int32_t h) {
  // Frames before the region's frame never end it. Example: one box spanning 0..100 ends it for x
  // 10, w 90, since 100 >= 10 + 90. A region of two or more boxes is never superseded here.
  if (!region || frame < region->frame) return false;
  if (region->boxes.empty()) return true;
  if (region->boxes.size() != 1) return false;
  const region_box& b = region->boxes.front();
  return b.left <= x && b.top <= y && int64_t(b.right) >= int64_t(x) + w &&
         int64_t(b.bottom) >= int64_t(y) + h;
}

window_table* window_table_create() {
  auto* table = new (std::nothrow) window_table;
  if (!table) {
    vlog.always("HBQ: memory allocation fails\n");
    return nullptr;
  }
  // The back-pointer lets receiver_end_session(wndw*) reach the session from a record.
  for (wndw& w : table->records) w.table = table;
  return table;
}

namespace {

// Appends the next record; table_lock held. The record's DP_NEW_WINDOW is queued while the lock
// is still held (table_lock comes before the painter's queue lock).
wndw* create_window(window_table* table, uint32_t id) {
  // The caller says what a refusal means: the TCP road ends the session, the UDP road drops the
  // datagram.
  if (table->window_count >= window_table::kWindows) return nullptr;
  // Records are never removed, so window_count is also the index of the next free slot.
  wndw* w = &table->records[table->window_count++];
  w->appWindow = id;
  w->patches_expected = -1;
  w->udp_frame = -1;
  w->use_vnc = table->use_vnc;
  table->last_window = w;
  // This is queued while table_lock is still held, so the packet is in the painter's queue before
  // any other thread can find the record.
  if (table->painter) table->painter->new_window_packet(w);
  return w;
}

}  // namespace

wndw* find_window(window_table* table, uint32_t id, int create) {
  if (!table) return nullptr;
  table->table_lock.lock();
  wndw* found = nullptr;
  // The cache answers repeated lookups of one id without a scan; a hit found by the scan becomes
  // the new cache.
  if (table->last_window && table->last_window->appWindow == id) {
    found = table->last_window;
  } else {
    for (int i = 0; i < table->window_count; ++i) {
      if (table->records[i].appWindow == id) {
        found = &table->records[i];
        table->last_window = found;
        break;
      }
    }
  }
  // This is still nullptr when the table is full.
  if (!found && create) found = create_window(table, id);
  table->table_lock.unlock();
  return found;
}

// ---- Window-info registry -----------------------------------------------------------------

namespace {

struct window_info {
  uint32_t window;
  uint32_t parent;
  uint32_t toplevel;
  char* title;
};

struct registry {
  Mutex lock;
  hash_table* table = nullptr;
  // Titles replaced by newer ones: readers may still hold them, so they are kept, not released.
  std::vector<char*> retired_titles;
};

registry& the_registry() {
  static registry& r = *new registry;  // threads use it until the process ends
  return r;
}

window_info* lookup(registry& r, uint32_t window) {
  return static_cast<window_info*>(hash_get(window, r.table));
}

// One field of the window's record, read under the registry's lock; none when it has no record.
template <class T>
T info_field(uint32_t window, T window_info::*field, T none) {
  registry& r = the_registry();
  std::lock_guard<Mutex> hold(r.lock);
  const window_info* info = lookup(r, window);
  return info ? info->*field : none;
}

}  // namespace

int window_info_add(uint32_t window, uint32_t parent) {
  registry& r = the_registry();
  r.lock.lock();
  // If creation fails, the add returns 0 and the next add tries again.
  if (!r.table) r.table = hash_create();
  int added = 0;
  if (r.table && !lookup(r, window)) {
    auto* info = new (std::nothrow) window_info{window, parent, window, nullptr};
    if (info) {
      // A known parent passes on its own toplevel; otherwise the window is its own toplevel, so a
      // parent has to be registered before its children.
      if (const window_info* up = lookup(r, parent)) info->toplevel = up->toplevel;
      added = hash_insert(window, info, r.table) == 1;
      if (!added) delete info;
    }
  }
  r.lock.unlock();
  return added;
}

int window_info_set_title(uint32_t window, char* title) {
  registry& r = the_registry();
  r.lock.lock();
  window_info* info = lookup(r, window);
  if (info) {
    // Earlier pointers handed out by window_info_title must stay valid, so the old title is kept.
    if (info->title) r.retired_titles.push_back(info->title);
    info->title = title;
  }
  r.lock.unlock();
  return info ? 1 : 0;
}

uint32_t window_info_toplevel(uint32_t window) {
  return info_field(window, &window_info::toplevel, 0u);
}

uint32_t window_info_parent(uint32_t window) {
  return info_field(window, &window_info::parent, 0u);
}

const char* window_info_title(uint32_t window) {
  return info_field<char*>(window, &window_info::title, nullptr);
}

int window_info_message(const jrt_msg_hdr& hdr, char* title) {
  const auto window = uint32_t(hdr.window);
  const auto toplevel = uint32_t(hdr.frame);
  vlog.trace("window %x toplevel %x title %s\n", window, toplevel, title ? title : "");
  window_info_add(toplevel, 0);
  window_info_add(window, toplevel);
  // When the toplevel is not registered (no hash table or no memory), the registry has not taken
  // the title, so it is freed here.
  if (!window_info_set_title(toplevel, title)) std::free(title);
  return 0;
}
