// The read-back worker: one thread per process that hands on a frame left waiting in a pack buffer
// when the application makes no GL call after its swap (a program that draws once and then waits
// for X events). A GL context can be current on one thread only, so the worker has contexts of
// its own, one per application context that reads asynchronously, each sharing that context's
// objects, on the worker's own X connection and bound to a 1x1 pbuffer. It never touches the
// application's context.
//
// Each application context has one slot for its waiting frame. Exactly one side takes a frame:
// the application thread (at its next capture, flush, finish or make-current) or the worker once
// the frame's due time has passed; a slot's state is under the worker's lock, and the application
// thread waits while the worker has the frame mapped, so it never reads into a mapped buffer.
#pragma once

#include <GL/glx.h>

#include <chrono>

#include "overload/core/async_readback.h"

struct handoff_slot;

// A slot for one application context; never freed (context records live as long as the process).
handoff_slot* handoff_slot_new();

// Application thread, its context ctx current on dpy: makes the worker's context that shares
// ctx's objects (again after forget). False when the system cannot (no fences, no pbuffer for the
// context's FBConfig, no shared context): the caller reads that context synchronously.
bool handoff_prepare(handoff_slot* slot, Display* dpy, GLXContext ctx);
bool handoff_prepared(const handoff_slot* slot);

// Application thread: frame meta has been read into buffer, fence follows the read and has been
// flushed; the worker hands it on at due unless the application thread takes it first.
void handoff_post(handoff_slot* slot, GLuint buffer, GLsync fence, const frame_meta& meta,
                  std::chrono::steady_clock::time_point due);

// Application thread: the waiting frame, now the caller's (its fence already deleted); false when
// none waits (the worker may just have handed it on: this waits for it to finish).
bool handoff_take(handoff_slot* slot, GLuint* buffer, frame_meta* meta);
// Application thread: the waiting frame is dropped unsent.
void handoff_drop(handoff_slot* slot);
// Application thread: its context went (a new one came at its address): the waiting frame and
// the worker's context belong to the old one and are forgotten; prepare again before posting.
void handoff_forget(handoff_slot* slot);

// Frames the worker has handed on since the process started (tests and figures).
uint64_t handoff_worker_frames();

// In a forked child (one thread, no lock taken): the worker did not come along.
void handoff_forked_child();

// Defined by the capture: hands on a frame whose pixels (meta.rect's size, bottom row first) are
// mapped; any thread. False when there is no sender to take it.
bool hand_on_mapped_frame(const frame_meta& meta, const void* pixels);
