// The painter's rules as pure functions of what the queue and the paint stage know: which
// session goes next, what one turn of a stripe may paint, when a session's secondary frame has
// its turn, what a later frame makes obsolete, and what a session's bound does with a packet
// past it. painter_queue and paint_stage carry out what these decide.
#pragma once

#include <cstdint>

// ---- Which session goes next ---------------------------------------------------------------

// One session's lane as the choice sees it.
struct lane_state {
  int64_t served = 0;       // painter ticks charged to the session
  bool ready = false;       // it has a packet or a secondary frame it may paint now
  bool frame_open = false;  // its frame (main or secondary) is half painted and its next packet
                            // waits
  bool behind = false;      // its next packet is of a window holding a full backlog
                            // (painter_turn_charge)
  bool recent = false;      // a turn of it ended within the last run-on
};

// The lane to serve next: the lane served last runs on while its frame is open and it has been
// charged less than `run_on` ticks more than the least charged other lane that is ready (a light
// session's frame is painted to its end rather than packet by packet between others' bands);
// otherwise, of the ready lanes, the one served least, ties going to the first after `last` in
// lane order. -1 when no lane is ready.
int painter_pick_lane(const lane_state* lanes, int count, int last, int64_t run_on);

// Whether the painter holds back for a moment (a band's budget) before its next turn: every
// ready lane's next packet is of a window holding a full backlog, and a session painted within
// the last run-on has nothing queued right now. A session keeping up usually has its next packet
// on the way; painting the backlog at once puts a band before it, and on a busy machine keeps the
// core its producer needs to send it.
bool painter_holds_back(const lane_state* lanes, int count);

// What a session that had nothing to paint is charged when it gets work again: its own charge,
// raised to one run-on below the floor (the least charge of a lane when it was chosen) while
// another session is busy, to the floor when none is. Its frame then goes before a busy
// session's next band and runs on to its end, however long the busy one has held the painter;
// time it left unused beyond that is not saved up.
int64_t painter_returning_charge(int64_t served, int64_t floor, int64_t run_on,
                                 bool another_busy);

// What a turn costs the session it is charged to: its painting time, kBehindCharge times over
// when its window holds as many frames as blocking allows (`behind`). Such a window's frames are
// late however fast they are painted: beside a session keeping up, its backlog gets a ninth of the
// painter rather than half.
inline constexpr int64_t kBehindCharge = 8;
int64_t painter_turn_charge(int64_t ticks, bool behind);

// ---- What one session's turn takes ---------------------------------------------------------

enum class lane_take { none, main, secondary };

// What a chosen session paints: its main stream first; a complete secondary frame (or the rest of
// one begun) when no main-stream packet waits and no main-stream frame of the session is half
// painted (the window's frame count would mix the two). An acknowledgement request at the head of
// the main stream (ack_after_secondary: it came after the secondary frame) waits for that frame:
// its answer tells the sender that what it sent before was painted, and a sender that paces by
// the answers would otherwise replace each secondary frame before it is painted.
lane_take painter_lane_take(bool main_queued, bool main_in_progress, bool secondary_ready,
                            bool ack_after_secondary = false);

// ---- How much of a stripe one turn paints ---------------------------------------------------

// The most a band of a stripe holds (4 bytes a pixel): a band costs the painter about a
// millisecond on a fast machine, and the decoder's buffer stays small.
inline constexpr int64_t kBandBytes = 4ll * 1024 * 1024;
// The least a band holds however slow painting is (at least one row): below that a band's own
// cost in the backend would be most of it.
inline constexpr int64_t kLeastBandBytes = 256ll * 1024;
// Rows of the largest band of a stripe `width` pixels wide: at least one.
int32_t band_rows(int32_t width);
// Rows the next band of a stripe may paint so that the turn takes about budget_ticks, from the
// painting time measured so far (ticks_per_mpixel, 0 while nothing was measured): never more than
// band_rows(width), never fewer than kLeastBandBytes' rows. A slow machine or backend paints
// smaller bands.
int32_t band_rows_within(int32_t width, int64_t ticks_per_mpixel, int64_t budget_ticks);
// The new painting-time estimate after a band of `pixels` took `ticks` (a running average, so one
// slow band moves it a quarter of the way).
int64_t painting_estimate(int64_t ticks_per_mpixel, int64_t pixels, int64_t ticks);

// ---- What a later frame makes obsolete -----------------------------------------------------

enum class secondary_place {
  append,   // joins the frame the window's queue of that stream holds
  replace,  // a later frame: the queued one is dropped, this one starts the queue
  refuse,   // the main stream has moved past its frame: it and the queued frame are dropped
};

// A secondary stream's packet of `frame` for a window whose main stream is at main_frame and
// whose queue of that stream holds queued_frame (queue_empty: nothing).
secondary_place painter_secondary_place(int32_t main_frame, bool queue_empty, int32_t queued_frame,
                                        int32_t frame);

// ---- A session's bound ---------------------------------------------------------------------

enum class bound_verdict {
  accept,       // it fits (after the session's older packets that may go were dropped)
  refuse,       // it does not fit and may be dropped: it goes
  end_session,  // it does not fit and is one the session cannot do without: the session ends
};

bound_verdict painter_bound_verdict(bool fits, bool droppable);
