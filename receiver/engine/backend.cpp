/*
 * Keeps the process's window backend in an atomic pointer that starts at a built-in table of
 * do-nothing operations. Passing null reinstalls that table, so receiver_window_backend always has
 * one to return.
 */
#include "receiver/engine/backend.h"

#include <atomic>

#include "receiver/engine/window.h"

namespace {

void initialize_nothing(wndw* w) { w->initialised = 1; }
int configure_nothing(wndw*) { return 1; }
void nothing(wndw*) {}
// Returns 1, so the engine releases the pixels itself, since this backend never keeps them.
int paint_nothing(wndw*, int32_t, int32_t, int32_t, int32_t, int32_t, void*, jrt_free_fn,
                  const tile_geometry*) {
  return 1;
}

const window_backend kNoBackend = {initialize_nothing, configure_nothing, nothing, nothing,
                                   paint_nothing,      nothing,           nullptr};

std::atomic<const window_backend*> g_backend{&kNoBackend};

}  // namespace

void receiver_set_window_backend(const window_backend* backend) {
  g_backend.store(backend ? backend : &kNoBackend, std::memory_order_release);
}

const window_backend& receiver_window_backend() {
  return *g_backend.load(std::memory_order_acquire);
}
